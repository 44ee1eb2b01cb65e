// Access rules of the data folder. The service runs as root and keeps the
// node's private key there, while the window (an ordinary user) must still
// read the certificate, the status file, the log and the configuration:
// everything is owned by root, folders 0755 and files 0644, except the
// identity folder (0711, so a user can open the certificate by name) and
// everything in it (0600 files, 0700 folders) but "cert.der" (0644), and the
// record of upload temporaries (0600). POSIX
// ACLs are removed, since they would grant more than the mode shows.
#pragma once

#include <filesystem>
#include <string_view>

#include "net/common/error.hpp"

namespace corbel_gui::protection {

inline constexpr std::string_view kIdentityFolder = "identity";
// Where a replacement identity is built; protected like "identity".
inline constexpr std::string_view kIdentitySwapFolder = "identity.swap";
inline constexpr std::string_view kCertificateFile = "cert.der";
// The record of the upload temporaries the service made: the places of
// files in the users' shares, for the service alone (0600).
inline constexpr std::string_view kUploadRecordFile = "upload-temps.bin";
// The file service's default root: peers create and remove what they like
// in it, so only the folder itself is protected, never its contents.
inline constexpr std::string_view kDefaultRootFolder = "share-default";

inline constexpr std::string_view kTextPathLink = "Protected path contains reparse point";
inline constexpr std::string_view kTextTreeLink = "Protected tree contains reparse point";
// A mode change through one name of a file also exposes its other names.
inline constexpr std::string_view kTextHardLink = "Protected tree contains hard-linked file";
inline constexpr std::string_view kTextSpecialFile = "Protected tree contains special file";
inline constexpr std::string_view kTextTreeTooLarge = "Protected tree is too large";
inline constexpr std::string_view kTextOwner = "ACL owner/protection verification failed";
inline constexpr std::string_view kTextEntryCount = "Unexpected ACL entry count";
inline constexpr std::string_view kTextRights = "Unexpected ACL entry/rights";

// Bounds of the walk: items in all, and folder depth below the data folder.
inline constexpr std::size_t kMaxItems = 100'000;
inline constexpr std::size_t kMaxDepth = 64;

// Applies and verifies the rules on `data_dir` and everything below it but
// the default root's contents, creating its "identity" folder when missing.
// A symbolic link on the way to the folder or anywhere in it, a file with
// more than one hard link and a device, pipe or socket are refused before
// anything is changed. Every item is opened without following links, and
// changed and verified through that descriptor. The identity folders must
// lie within the bounds (kTextTreeTooLarge otherwise); any other top-level
// entry that does not is left as it is, with a warning in the log. Failure
// texts start with one of the texts above where one fits and name the item.
linkrill::Result<void> harden_data_dir(const std::filesystem::path& data_dir);

}  // namespace corbel_gui::protection
