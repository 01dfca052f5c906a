#pragma once
// Temporaries that write_file leaves behind when the process dies between creating one and
// renaming it over its target: found by name and age, and removed.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace tavo::vault {

// "." + target name + ".tavo-" + 16 lowercase hex digits + ".tmp": the temporaries write_file makes.
bool is_write_temp_name(std::string_view name);

// When this process started (taken as the program loads, before any write of it).
timespec process_start_time();

// Removes the file at `path` when its name is a write temporary's and it was last changed
// before `before` (by default, before this process started), so that no write still under way
// loses its file. Answers whether it was removed.
bool remove_stale_write_temp(const std::string& path, std::string_view name, timespec before = process_start_time());

// The same for every such file below the vault root: symbolic links are not followed, and of
// the folders whose name begins with "." only ".tavo" is entered. Answers how many went.
size_t remove_stale_write_temps(const std::string& root, timespec before = process_start_time());

}  // namespace tavo::vault
