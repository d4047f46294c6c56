// Linux only: the owners and permission bits of files, as the service's
// installer sets them up (a system user of the service, its log folder, a
// unit file readable by everyone). The Windows service is installed through
// the service control manager and has no counterpart. file_owners_posix.cpp
// implements it; every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kirv::platform {

// A user's ids.
struct AccountIds {
  uint32_t user = 0;
  uint32_t group = 0;  // the user's primary group
};

// The ids of the local user `name`; nullopt when there is no such user.
std::optional<AccountIds> FindUser(const std::string& name);

// Who owns a file or folder and who besides the owner may write it.
struct OwnerAndMode {
  uint32_t owner = 0;
  uint32_t group = 0;
  bool group_may_write = false;
  bool others_may_write = false;
};

// Owner and write permissions of the name `path` itself (a link is not
// followed); nullopt with the system's reason in `error` when it cannot be
// examined.
std::optional<OwnerAndMode> ReadOwnerAndMode(const std::string& path, std::string& error);

// Makes `folder` (created with `mode` when missing) and the regular files
// directly in it the property of `owner`, the folder with permission bits
// `mode`. A link is neither followed nor given away; a name that is not a
// real folder fails. False with the reason in `error`.
bool GiveFolderTo(const std::string& folder, const AccountIds& owner, uint32_t mode, std::string& error);

// Writes `text` to a new file under a temporary name beside `path`, with
// permission bits `mode`, flushed to the disk, then renamed to `path`: a
// reader never sees half a file, and a link planted under the name is
// replaced, never followed. False with the reason in `error` (the temporary
// file is then removed).
bool WriteFileAtomically(const std::string& path, const std::string& text, uint32_t mode, std::string& error);

}  // namespace kirv::platform
