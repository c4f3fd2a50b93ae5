/*
 * Gives the delegate's operations their default answers, so that a concrete file system overrides
 * just what it supports. The defaults ignore their arguments and keep no state. Operations that
 * would need real data or a real change refuse with ENOTSUP. Three differ because a refusal would
 * be wrong or impossible there: the lookup of known attributes has nothing to offer, synchronising
 * succeeds, and releasing does nothing.
 */
#include "platform/usfs/delegate.h"

#include <cerrno>

namespace quarn::usfs {

// A failure rather than an empty list, which would pass for a folder with nothing in it.
CallbackResult<std::vector<std::string>> KSUserFileSystemDelegate::contentsOfDirectoryAtPath(const std::string&) {
  return posixFailure(ENOTSUP);
}
CallbackResult<AttributeDictionary> KSUserFileSystemDelegate::attributesOfItemAtPath(const std::string&,
                                                                                     const FileHandle&) {
  return posixFailure(ENOTSUP);
}
// Means "not at hand", not an error; the return type has no place for an error number.
std::optional<AttributeDictionary> KSUserFileSystemDelegate::knownAttributesOfItemAtPath(const std::string&) {
  return std::nullopt;
}
// Size changes arrive here too, so a delegate that supports writing but leaves this default
// refuses truncation.
CallbackResult<void> KSUserFileSystemDelegate::setAttributes(const AttributeDictionary&, const std::string&,
                                                             const FileHandle&) {
  return posixFailure(ENOTSUP);
}
CallbackResult<AttributeDictionary> KSUserFileSystemDelegate::attributesOfFileSystemForPath(const std::string&) {
  return posixFailure(ENOTSUP);
}
CallbackResult<void> KSUserFileSystemDelegate::createDirectoryAtPath(const std::string&, const AttributeDictionary&) {
  return posixFailure(ENOTSUP);
}
// A failure is distinct from a success holding an empty handle, which a delegate without per-file
// state can return.
CallbackResult<FileHandle> KSUserFileSystemDelegate::openFileAtPath(const std::string&, std::int32_t) {
  return posixFailure(ENOTSUP);
}
CallbackResult<FileHandle> KSUserFileSystemDelegate::createFileAtPath(const std::string&, const AttributeDictionary&,
                                                                      std::int32_t) {
  return posixFailure(ENOTSUP);
}
// Returning 0 instead would read as the end of the file and make it look empty.
CallbackResult<std::int32_t> KSUserFileSystemDelegate::readFileAtPath(const std::string&, const FileHandle&,
                                                                      std::span<char>, std::int64_t) {
  return posixFailure(ENOTSUP);
}
CallbackResult<std::int32_t> KSUserFileSystemDelegate::writeFileAtPath(const std::string&, const FileHandle&,
                                                                       std::span<const char>, std::int64_t) {
  return posixFailure(ENOTSUP);
}
// An empty `{}` is the success value of a result without data. As this runs at every close,
// ENOTSUP here would make closing fail even for files that were just read.
CallbackResult<void> KSUserFileSystemDelegate::synchronizeFileAtPath(const std::string&, const FileHandle&) {
  return {};
}
// The handle is a shared_ptr, so state that cleans up in its destructor needs no override: it goes
// with the last reference.
void KSUserFileSystemDelegate::releaseFileAtPath(const std::string&, const FileHandle&) {}
// Refuses whatever the options are; an exchange requested here is not passed on to
// exchangeDataOfItemAtPath.
CallbackResult<void> KSUserFileSystemDelegate::moveItemAtPath(const std::string&, const std::string&, std::uint64_t) {
  return posixFailure(ENOTSUP);
}
CallbackResult<void> KSUserFileSystemDelegate::exchangeDataOfItemAtPath(const std::string&, const std::string&) {
  return posixFailure(ENOTSUP);
}
CallbackResult<void> KSUserFileSystemDelegate::removeDirectoryAtPath(const std::string&) {
  return posixFailure(ENOTSUP);
}
CallbackResult<void> KSUserFileSystemDelegate::removeItemAtPath(const std::string&) { return posixFailure(ENOTSUP); }
// Carries an error number on purpose: a failure without one would claim that the attribute does
// not exist.
CallbackResult<std::string> KSUserFileSystemDelegate::valueOfExtendedAttribute(const std::string&, const std::string&,
                                                                               std::uint64_t) {
  return posixFailure(ENOTSUP);
}

}  // namespace quarn::usfs
