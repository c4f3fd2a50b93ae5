/*
 * Turns a server failure into the POSIX code for the operation that met it, together with a flag
 * to unmount and the fate of the path's node. translate is the way in: it passes POSIX errors
 * through, then picks one table by the column. The lookup table builds the whole answer itself,
 * while the others return a bare code to which translate adds the unmount flag. Nothing here keeps
 * state, so calls may overlap.
 */
#include "disk/volume/error_translation.h"

#include <cerrno>

namespace quarn::disk {

namespace {

// Answers a whole Translation because a lookup also decides the node's fate. kErrorUnauthorized
// has no row and lands in the default: EACCES with the node dropped, and no unmount.
Translation lookup(long code, bool cannotWrite) {
  switch (code) {
    case kErrorUnknown:
    case kErrorTimeout: return {ENETUNREACH, false, NodeFate::reset};
    case kErrorNotFound: return {cannotWrite ? EACCES : ENOENT, false, NodeFate::reset};
    case kErrorForbidden: return {EACCES, false, NodeFate::reset};
    case kErrorServerError:
    case kErrorServiceUnavailable: return {EHOSTDOWN, false, NodeFate::reset};
    case kErrorBadRequest: return {std::nullopt, false, NodeFate::keep};
    default: return {EACCES, false, NodeFate::dropped};
  }
}

int listing(long code) {
  switch (code) {
    case kErrorUnknown:
    case kErrorTimeout: return EADDRNOTAVAIL;
    case kErrorUnauthorized:
    case kErrorServerError:
    case kErrorServiceUnavailable: return EHOSTDOWN;
    case kErrorForbidden: return EACCES;
    default: return ENOENT;
  }
}

int createDirectory(long code) {
  switch (code) {
    case kErrorUnauthorized:
    case kErrorServerError:
    case kErrorServiceUnavailable: return EHOSTDOWN;
    case kErrorLocked:
    case kErrorLockedByOther: return EBUSY;
    // A forbidden change is reported as a read-only volume here, in move and in remove; the
    // lookup, listing, setDates and upload tables answer EACCES for the same code.
    case kErrorForbidden: return EROFS;
    case kErrorAlreadyExists: return EEXIST;
    case kErrorConflict: return ENOTDIR;
    case kErrorInsufficientStorage: return ENOSPC;
    case kErrorBadRequest: return EINVAL;
    default: return ENOENT;
  }
}

int setDates(long code) {
  switch (code) {
    case kErrorUnknown:
    case kErrorTimeout: return ENETUNREACH;
    case kErrorUnauthorized:
    case kErrorServerError: return EHOSTDOWN;
    case kErrorLocked:
    case kErrorLockedByOther: return EBUSY;
    case kErrorForbidden:
    case kErrorConflict: return EACCES;
    default: return ENOENT;
  }
}

int move(long code) {
  switch (code) {
    case kErrorUnknown:
    case kErrorTimeout: return ENETUNREACH;
    case kErrorUnauthorized:
    case kErrorServerError:
    case kErrorServiceUnavailable: return EHOSTDOWN;
    case kErrorSamePath:
    case kErrorRefusedExtension:
    case kErrorBadRequest: return EINVAL;
    case kErrorLocked:
    case kErrorLockedByOther: return EBUSY;
    case kErrorNotFound: return ENOENT;
    case kErrorForbidden: return EROFS;
    case kErrorConflict: return ENOTDIR;
    case kErrorInsufficientStorage: return ENOSPC;
    default: return EEXIST;
  }
}

std::optional<int> remove(long code) {
  switch (code) {
    case kErrorUnknown:
    case kErrorTimeout: return ENETUNREACH;
    case kErrorUnauthorized:
    case kErrorServerError:
    case kErrorServiceUnavailable: return EHOSTDOWN;
    case kErrorLocked:
    case kErrorLockedByOther: return EBUSY;
    case kErrorNotFound: return std::nullopt;
    case kErrorForbidden: return EROFS;
    default: return EACCES;
  }
}

// What a program's close or fsync answers for a failed upload.
int upload(long code) {
  switch (code) {
    case kErrorInsufficientStorage: return ENOSPC;
    case kErrorLocked:
    case kErrorLockedByOther: return EBUSY;
    case kErrorUnauthorized:
    case kErrorForbidden:
    case kErrorRefusedExtension: return EACCES;
    // Codes without a row, such as kErrorTimeout and kErrorServerError, become a plain I/O error.
    default: return EIO;
  }
}

}  // namespace

Translation translate(ErrorColumn column, const DavError& error, bool cannotWrite) {
  // The code is already an errno and must not reach the tables, where the same number can mean
  // something else: POSIX 2 is ENOENT, while the connection's 2 is unauthorised.
  if (error.domain == kPOSIXErrorDomain) return {static_cast<int>(error.code), false, NodeFate::keep};
  long code = error.code;
  if (column == ErrorColumn::lookup) return lookup(code, cannotWrite);
  bool unmount = code == kErrorUnauthorized;
  switch (column) {
    case ErrorColumn::listing: return {listing(code), unmount};
    case ErrorColumn::createDirectory: return {createDirectory(code), unmount};
    case ErrorColumn::setDates: return {setDates(code), unmount};
    case ErrorColumn::move: return {move(code), unmount};
    case ErrorColumn::remove: return {remove(code), unmount};
    case ErrorColumn::upload: return {upload(code), unmount};
    case ErrorColumn::lookup: break;
  }
  // Each column has returned by now, the lookup before the switch, so this answers only a value
  // outside the enumeration.
  return {EIO, false};
}

}  // namespace quarn::disk
