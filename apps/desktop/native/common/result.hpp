#pragma once
// Errors are values: fallible functions return std::expected<T, E>.
#include <expected>
#include <utility>

namespace tavo {

template <class T, class E>
using Result = std::expected<T, E>;

}  // namespace tavo

#define TAVO_CONCAT_INNER(a, b) a##b
#define TAVO_CONCAT(a, b) TAVO_CONCAT_INNER(a, b)

// TAVO_TRY(auto x, expr): evaluates expr (a std::expected); on error returns
// std::unexpected(error) from the enclosing function, else binds the value.
#define TAVO_TRY(decl, expr)                                         \
  auto TAVO_CONCAT(tavo_try_, __LINE__) = (expr);                    \
  if (!TAVO_CONCAT(tavo_try_, __LINE__))                             \
    return std::unexpected(std::move(TAVO_CONCAT(tavo_try_, __LINE__)).error()); \
  decl = std::move(*TAVO_CONCAT(tavo_try_, __LINE__))

// TAVO_TRY_VOID(expr): the same for std::expected<void, E>.
#define TAVO_TRY_VOID(expr)                                          \
  do {                                                               \
    auto tavo_try_v = (expr);                                        \
    if (!tavo_try_v) return std::unexpected(std::move(tavo_try_v).error()); \
  } while (0)
