// The desktop window's scheme handler: tavo-app://localhost/ answers from the embedded asset
// table and, under /vault-file/, with files of the open vault; any other host is refused.
#include <libsoup/soup.h>

#include "common/thread_pool.hpp"
#include "platform/assets.hpp"
#include "platform/vault_files.hpp"
#include "platform/webview_impl.hpp"

namespace tavo::platform {

namespace {

// Completes a request with the given status, body and policy. Error answers pass through here too,
// so they carry the same security headers as successful ones. Callers run it on the GTK thread.
void finish(WebKitURISchemeRequest* req, guint status, const std::string& type, std::string body,
            std::string_view csp) {
  const gsize size = body.size();
  // The stream may be read after this function returns and body is gone, so the bytes get their
  // own copy. An empty body gives a null pointer with size 0, which GBytes accepts.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference to the bytes, as the response does to the stream, so each
  // local reference is dropped once handed on.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  // Any status other than 200, 403 and 413 is labelled "Not Found"; a new status needs its own
  // case here.
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 413 ? "Payload Too Large" : "Not Found";
  webkit_uri_scheme_response_set_status(res, status, reason);
  webkit_uri_scheme_response_set_content_type(res, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(csp).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(res, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
}

}  // namespace

// WebKit keeps this object as a raw pointer for later requests, so it must outlive the context.
// Marking the scheme secure and CORS-enabled lets the page be treated as a secure origin and fetch
// from the scheme.
void Desktop::Impl::register_scheme(WebKitWebContext* wctx) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      wctx, scheme.c_str(),
      +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<Impl*>(self)->serve(req); }, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
}

void Desktop::Impl::serve(WebKitURISchemeRequest* req) {
  // The encoded flag leaves percent escapes as they are: "%2F" in the path is still "%2F" when it
  // reaches the asset or vault lookup, not a separator.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  if (!uri || !host || std::string_view(host) != "localhost") {
    if (uri) g_uri_unref(uri);
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "foreign host");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The path pointer belongs to the parsed URI, hence the copy before the unref.
  const std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);

  if (path.starts_with(kVaultFilePrefix)) {
    // File reads stay off this thread; the answer goes back on it.
    g_object_ref(req);
    // The extra reference keeps the request alive after this handler returns. It is dropped
    // exactly once: in the task queued on the UI thread, or below when the pool refuses the job.
    const bool posted = app->workers().post([this, req, path] {
      auto reply = serve_vault_file(*app, path);
      ui->post([req, reply = std::move(*reply)]() mutable {
        finish(req, static_cast<guint>(reply.status), reply.content_type, std::move(reply.body), kVaultFileCsp);
        g_object_unref(req);
      });
    });
    // A refused job never runs its lambda, so the request is answered here; otherwise the page
    // would wait for it forever.
    if (!posted) {
      finish(req, 404, "text/plain; charset=utf-8", "shutting down", kVaultFileCsp);
      g_object_unref(req);
    }
    return;
  }

  // Asset lookups are answered directly on this thread, without a worker; a failed one sends its
  // error text as the 404 body.
  auto found = serve_asset(*ctx.assets, path);
  if (found) {
    finish(req, 200, found->content_type, std::move(found->body), ctx.assets->csp);
  } else {
    finish(req, 404, "text/plain; charset=utf-8", found.error(), ctx.assets->csp);
  }
}

}  // namespace tavo::platform
