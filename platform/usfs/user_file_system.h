#pragma once
// KSUserFileSystem: one volume served from a delegate. mountAtPath returns
// at once when asked for a thread of its own; on that thread the delegate
// hears willMount first, then exactly one of kKSUserFileSystemDidMount and
// kKSUserFileSystemMountFailed is posted on the default notification
// center (DidMount once the volume answers requests). When the volume goes,
// by unmount() or from outside (`fusermount3 -u`, `umount`, a lazy
// unmount once the last user let go), the delegate hears willUnmount once,
// files still open are released, and kKSUserFileSystemDidUnmount is posted
// after the last callback has returned.
//
// unmount() asks the system and returns at once; a volume in use stays
// mounted (and nothing is posted) until it is asked again. Destroying the
// object unmounts a volume that is still there, lazily, and waits for it to
// go, except on the framework's own thread (an observer of DidUnmount may
// let go of the object), where it only lets the thread finish.
//
// The delegate is called from several serving threads at once whatever
// `isThreadSafe` says: the flag is kept for the caller, and a delegate guards
// its own state. `shouldForeground` has no effect: the process is never
// forked. With detachNewThread NO, mountAtPath serves on the calling thread
// and returns when the volume is gone.

#include <memory>
#include <string>
#include <vector>

#include "platform/usfs/delegate.h"
#include "platform/usfs/transport.h"

namespace quarn::usfs {

class KSUserFileSystem {
public:
  KSUserFileSystem(std::shared_ptr<KSUserFileSystemDelegate> delegate, bool isThreadSafe,
                   std::shared_ptr<Transport> transport = kernelTransport());
  ~KSUserFileSystem();
  KSUserFileSystem(const KSUserFileSystem&) = delete;
  KSUserFileSystem& operator=(const KSUserFileSystem&) = delete;

  // Options: see mount_options.h. A second mount of the same object is
  // refused (logged) while the first is in progress or mounted.
  void mountAtPath(const std::string& path, const std::vector<std::string>& options, bool shouldForeground,
                   bool detachNewThread);
  void unmount();
  // Takes the volume out of the file-system tree at once (a lazy unmount),
  // also while files on it are open; it keeps being served until the last of
  // them is closed, and only then does it go. Returns at once.
  void detach();

  const std::shared_ptr<KSUserFileSystemDelegate>& delegate() const;
  bool isThreadSafe() const { return isThreadSafe_; }
  std::string mountPath() const;

private:
  class Core;
  std::shared_ptr<Core> core_;
  bool isThreadSafe_;
};

}  // namespace quarn::usfs
