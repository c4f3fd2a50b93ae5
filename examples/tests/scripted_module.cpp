// A scripted peer for the example file systems: it plays the daemon's mount
// service ("kx.quarn.mount" under the system root of its environment) and,
// when a "mount" request arrives, the file-system module: it opens the
// module's own FUSE channel to the request's endpoint and runs a session,
// answers the mount, then sends DESTROY and closes the channel as an
// unmount does. Each step that fails is one line "failed: <step>: <why>"
// of the report file; the last line is "session ok" or "session failed".
//
// Usage: qnmount_scripted_module <report> memfs
//        qnmount_scripted_module <report> passthrough <file name> <file size>
// It prints "ready" once the service is bound.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "catalogue/mount_methods.h"
#include "platform/xpc/mount_record.h"
#include "fsmodule/channel/channel.h"
#include "fsmodule/channel/fuse_records.h"
#include "fsmodule/channel/xpc_transport.h"
#include "platform/memory/shared_memory.h"
#include "platform/runtime/main.h"
#include "platform/system/errno.h"
#include "platform/xpc/connection.h"
#include "tests/mount_peers/test_pattern.h"

using namespace quarn;
using namespace quarn::channel;
using namespace quarn::fuse;
using namespace std::chrono_literals;

namespace {

// Set by fail() and not cleared again, so one failed step decides the last report line and the
// exit status, however many later steps succeed.
bool failed = false;
std::FILE* report = nullptr;

// Needs `report` to be open already, which main() sees to before anything can fail. The flush puts
// the line in the file at once, so it is there even if the process ends abnormally later.
void fail(const std::string& step, const std::string& why) {
  std::fprintf(report, "failed: %s: %s\n", step.c_str(), why.c_str());
  std::fflush(report);
  failed = true;
}

// Records a wrong answer and returns, so the session goes on and one run can report several failed
// steps. A request that fails outside errnoOf() is different: its exception leaves the session and
// is reported by main() as the step "session".
void check(bool condition, const std::string& step, const std::string& why = "unexpected answer") {
  if (!condition) fail(step, why);
}

// The errno of a request's failure, 0 when it succeeded.
int errnoOf(const std::function<void()>& request) {
  // Only system::Errno becomes a number. Any other exception passes through, so a broken channel
  // is not mistaken for the errno a step expects.
  try {
    request();
  } catch (const system::Errno& error) {
    return error.value();
  }
  return 0;
}

// The length takes in the null that std::string keeps after its characters: "dir" becomes 4 bytes.
// That null is what separates two names sent one after the other, as in RENAME and SYMLINK.
BodySegment text(const std::string& value) { return BodySegment::managedCopy(std::string_view(value.data(), value.size() + 1)); }

// Uses up the reply and copies its bytes out while the view is valid. The length comes from the
// view, so null bytes inside the body are kept; the LISTXATTR check depends on that.
std::string bodyText(Reply reply) {
  return std::move(reply).consumeBody(
      [](ByteView bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); });
}

// Borrows the channel, which must outlive it. Every call blocks until its answer is there, so the
// steps of a script reach the file system strictly one after another.
struct Session {
  Channel& channel;

  // Without `reply` the answer's data comes in the body; with it the file system is lent that
  // region to write into. A refused request surfaces as system::Errno, which errnoOf() turns back
  // into a number.
  Reply call(std::uint64_t node, fuse_opcode opcode, RequestBody body, RawDataRef reply = nullptr) {
    return channel.processAndWait(Request(node, opcode, 0, 0, 0, std::move(reply), body, channel.sharedMemoryPool()));
  }
  // For the requests answered with a node: LOOKUP, MKDIR, MKNOD, SYMLINK and LINK. The struct is
  // returned by value because the reference given to the callback belongs to the reply.
  fuse_entry_out entry(std::uint64_t node, fuse_opcode opcode, RequestBody body) {
    return call(node, opcode, std::move(body)).consumeAs<fuse_entry_out>([](const fuse_entry_out& out) { return out; });
  }
  fuse_attr attributes(std::uint64_t node) {
    return call(node, fuse_opcode::FUSE_GETATTR, {BodySegment::managed<fuse_getattr_in>()})
        .consumeAs<fuse_attr_out>([](const fuse_attr_out& out) { return out.attr; });
  }
  // OPEN and OPENDIR share their request and answer structs, so one method serves both. The caller
  // must give the handle back with the matching RELEASE or RELEASEDIR.
  std::uint64_t open(std::uint64_t node, fuse_opcode opcode, std::uint32_t flags) {
    return call(node, opcode, {BodySegment::managed<fuse_open_in>([flags](fuse_open_in& in) { in.flags = flags; })})
        .consumeAs<fuse_open_out>([](const fuse_open_out& out) { return out.fh; });
  }
  // A READ whose payload the file system writes into a lent region.
  bool readIntoRegion(std::uint64_t node, std::uint64_t handle, std::uint64_t offset, std::size_t size,
                      std::size_t expected, std::uint64_t patternOffset) {
    // `size` is what the READ asks for and `expected` what the file can still give; they differ at
    // the end of the file. `patternOffset` is the position in the test pattern of the first byte
    // read.
    auto buffer = memory::SharedMemoryPool::shared().allocate(size);
    if (!buffer) return false;
    // The region does not own its memory, hence no deallocator. `buffer` holds it until this
    // method returns, which is after the answer has come and the bytes were compared.
    auto region = RawData::shareableBuffer(MutableByteView{buffer->data(), buffer->size()}, RawData::Deallocator::none());
    auto got = call(node, fuse_opcode::FUSE_READ,
                    {BodySegment::managed<fuse_read_in>([&](fuse_read_in& in) {
                      in.fh = handle;
                      in.offset = offset;
                      in.size = static_cast<std::uint32_t>(size);
                    })},
                    region)
                   .consumeAs<fuse_reply_buf_out>([](const fuse_reply_buf_out& out) { return out.size; });
    // The answer carries just a count; the data is in the buffer. The count is compared first, so
    // a short read fails without the pattern being looked at.
    return got == expected && testing::matchesPattern(buffer->data(), expected, patternOffset);
  }
  // Reads a whole directory through a handle of its own. The result is a set, so the order in
  // which the file system lists its entries does not matter to the checks.
  std::set<std::string> list(std::uint64_t directory) {
    const auto handle = open(directory, fuse_opcode::FUSE_OPENDIR, 0);
    std::set<std::string> names;
    std::uint64_t cookie = 0;
    for (;;) {
      auto chunk = bodyText(call(directory, fuse_opcode::FUSE_READDIR, {BodySegment::managed<fuse_read_in>([&](fuse_read_in& in) {
                                   in.fh = handle;
                                   in.offset = cookie;
                                   in.size = 200;  // a few entries per reply, so cookies are used
                                 })}));
      // An empty body is the end of the listing. A short one is not: the loop asks again from the
      // last cookie until nothing comes back.
      if (chunk.empty()) break;
      // Goes on only while a whole header fits in what is left, which also keeps the substr()
      // below within the chunk.
      for (std::size_t at = 0; at + sizeof(fuse_dirent) <= chunk.size();) {
        fuse_dirent dirent{};
        // Copied rather than cast, since the string's bytes at this position need not be aligned
        // for the struct.
        std::memcpy(&dirent, chunk.data() + at, sizeof dirent);
        names.insert(chunk.substr(at + sizeof dirent, dirent.namelen));
        // The last entry's value survives the inner loop and becomes the offset of the next
        // READDIR, which resumes after that entry.
        cookie = dirent.off;
        at += fuseDirentSize(dirent.namelen);
      }
    }
    call(directory, fuse_opcode::FUSE_RELEASEDIR, {BodySegment::managed<fuse_release_in>([&](fuse_release_in& in) { in.fh = handle; })});
    return names;
  }
};

// Must run before any other request of a session. `expectedFlags` is a lower bound: the file
// system may grant more flags, but a missing one fails the check.
void init(Session& session, std::uint32_t expectedFlags) {
  auto out = session.call(0, fuse_opcode::FUSE_INIT, {BodySegment::managed<fuse_init_in>([](fuse_init_in& in) {
                                                       in.major = kKernelVersion;
                                                       in.minor = kKernelMinorVersion;
                                                       in.max_readahead = kInitMaxReadahead;
                                                       in.flags = FUSEInitFlags::requested;
                                                     })})
                 .consumeAs<fuse_init_out>([](const fuse_init_out& value) { return value; });
  check(out.major == 7 && out.minor == 19, "INIT", "version");
  check((out.flags & expectedFlags) == expectedFlags, "INIT", "flags");
  auto statfs = session.channel.processAndWait(Request::statfs())
                    .consumeAs<fuse_statfs_out>([](const fuse_statfs_out& value) { return value.st; });
  check(statfs.bsize > 0 && statfs.namelen > 0, "STATFS");
}

// The steps build on one another: later ones rely on the names, link counts, file size and open
// handle that earlier ones left behind, so moving or removing a step changes what the following
// ones must expect.
void memfsSession(Session& s) {
  init(s, FUSEInitFlags::replyBuffers | FUSEInitFlags::exclusiveRename | FUSEInitFlags::volumeRename);
  const auto directory = s.entry(1, fuse_opcode::FUSE_MKDIR, {BodySegment::managed<fuse_mkdir_in>([](fuse_mkdir_in& in) {
                                                                in.mode = 0755;
                                                              }),
                                                              text("dir")});
  // A new directory has two links, its name in the parent and its own ".". Its ".." adds one to
  // the root, which goes from 2 to 3.
  check(S_ISDIR(directory.attr.mode) && directory.attr.nlink == 2, "MKDIR");
  check(s.attributes(1).nlink == 3, "MKDIR", "parent link count");

  // CREATE is answered with the entry and the open result directly after each other. This struct
  // mirrors that layout so that both are read in one go.
  struct Created {
    fuse_entry_out entry;
    fuse_open_out open;
  };
  auto created = s.call(directory.nodeid, fuse_opcode::FUSE_CREATE,
                        {BodySegment::managed<fuse_create_in>([](fuse_create_in& in) {
                           in.flags = 0x202;
                           in.mode = 0644;
                         }),
                         text("file")})
                     .consumeAs<Created>([](const Created& out) { return out; });
  const auto file = created.entry.nodeid;
  const auto handle = created.open.fh;
  check(S_ISREG(created.entry.attr.mode) && (created.entry.attr.mode & 0777) == 0644, "CREATE");
  // The same name again, with flags that differ from the first CREATE by the bit 0x800: the
  // existing file must now be refused instead of opened.
  check(errnoOf([&] {
          s.call(directory.nodeid, fuse_opcode::FUSE_CREATE,
                 {BodySegment::managed<fuse_create_in>([](fuse_create_in& in) { in.flags = 0xa02; }), text("file")});
        }) == EEXIST,
        "CREATE exclusive");

  // 1 MiB written from shared memory, read back into a lent region and inline.
  constexpr std::size_t kMiB = 1 << 20;
  auto payload = memory::SharedMemoryPool::shared().allocate(kMiB);
  // Byte n of the file is byte n of the pattern, so each later read can be checked with its file
  // offset alone.
  testing::fillPattern(payload->data(), kMiB, 0);
  auto written = s.call(file, fuse_opcode::FUSE_WRITE,
                        {BodySegment::managed<fuse_write_in>([&](fuse_write_in& in) {
                           in.fh = handle;
                           in.size = kMiB;
                         }),
                         BodySegment::unmanagedSharable(ByteView{payload->data(), kMiB})})
                     .consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out.size; });
  check(written == kMiB, "WRITE");
  check(s.readIntoRegion(file, handle, 0, kMiB, kMiB, 0), "READ into region");
  // The read starts at 1048576 - 100 = 1048476 and asks for 4096 bytes, but just 100 are left. The
  // answer must be a short count, not an error.
  check(s.readIntoRegion(file, handle, kMiB - 100, 4096, 100, kMiB - 100), "READ at the end");
  auto inline100 = bodyText(s.call(file, fuse_opcode::FUSE_READ, {BodySegment::managed<fuse_read_in>([&](fuse_read_in& in) {
                                     in.fh = handle;
                                     in.offset = 4096;
                                     in.size = 100;
                                   })}));
  check(inline100.size() == 100 && testing::matchesPattern(reinterpret_cast<const std::byte*>(inline100.data()), 100, 4096),
        "READ inline");

  // Truncation and times.
  auto truncated = s.call(file, fuse_opcode::FUSE_SETATTR, {BodySegment::managed<fuse_setattr_in>([](fuse_setattr_in& in) {
                                                              // `valid` names the fields to apply. The file
                                                              // shrinks from 1 MiB to 100 bytes here, which is why
                                                              // the read after the unlink further down expects
                                                              // 100.
                                                              in.valid = FATTR_SIZE | FATTR_MTIME;
                                                              in.size = 100;
                                                              in.mtime = 1000000;
                                                            })})
                       .consumeAs<fuse_attr_out>([](const fuse_attr_out& out) { return out.attr; });
  check(truncated.size == 100 && truncated.mtime == 1000000, "SETATTR");

  // Extended attributes, and removal by an all-zero header.
  s.call(file, fuse_opcode::FUSE_SETXATTR,
         {BodySegment::managed<fuse_setxattr_in>([](fuse_setxattr_in& in) { in.size = 5; }), text("user.colour"),
          BodySegment::managedCopy(std::string_view("green"))});
  // A size of zero asks for the value's length alone; the next request passes that length and
  // receives the bytes.
  auto size = s.call(file, fuse_opcode::FUSE_GETXATTR, {BodySegment::managed<fuse_getxattr_in>(), text("user.colour")})
                  .consumeAs<fuse_getxattr_out>([](const fuse_getxattr_out& out) { return out.size; });
  check(size == 5, "GETXATTR size");
  auto value = bodyText(s.call(file, fuse_opcode::FUSE_GETXATTR,
                               {BodySegment::managed<fuse_getxattr_in>([](fuse_getxattr_in& in) { in.size = 5; }), text("user.colour")}));
  check(value == "green", "GETXATTR");
  auto names = bodyText(s.call(file, fuse_opcode::FUSE_LISTXATTR,
                               {BodySegment::managed<fuse_getxattr_in>([](fuse_getxattr_in& in) { in.size = 100; })}));
  // The list holds each name with its null: 11 characters and one null make 12. The explicit
  // length is needed because a string built from the literal alone would stop at that null.
  check(names == std::string("user.colour\0", 12), "LISTXATTR");
  check(errnoOf([&] {
          s.call(file, fuse_opcode::FUSE_SETXATTR,
                 {BodySegment::managed<fuse_setxattr_in>([](fuse_setxattr_in& in) {
                    in.size = 1;
                    in.flags = 2;
                  }),
                  text("user.colour"), BodySegment::managedCopy(std::string_view("x"))});
        }) == EEXIST,
        "SETXATTR create");
  s.call(file, fuse_opcode::FUSE_SETXATTR, {BodySegment::managed<fuse_setxattr_in>(), text("user.colour")});
  check(errnoOf([&] {
          s.call(file, fuse_opcode::FUSE_GETXATTR, {BodySegment::managed<fuse_getxattr_in>(), text("user.colour")});
        }) == ENODATA,
        "SETXATTR removal");

  // Symbolic and hard links.
  auto link = s.entry(1, fuse_opcode::FUSE_SYMLINK, {text("link"), text("dir/file")});
  check(S_ISLNK(link.attr.mode), "SYMLINK");
  // bodyText() would keep a trailing null, so this also requires the target to be sent without
  // one.
  check(bodyText(s.call(link.nodeid, fuse_opcode::FUSE_READLINK, {})) == "dir/file", "READLINK");
  auto hard = s.entry(1, fuse_opcode::FUSE_LINK,
                      {BodySegment::managed<fuse_link_in>([&](fuse_link_in& in) { in.oldnodeid = file; }), text("hard")});
  // A hard link is a second name of the same node, so the answer must repeat the file's node id
  // and count both names.
  check(hard.nodeid == file && hard.attr.nlink == 2, "LINK");

  // Rename: exclusive onto a free name, refused onto a taken one.
  auto rename = [&](std::uint64_t from, const std::string& oldName, std::uint64_t to, const std::string& newName,
                    std::uint32_t flags) {
    // Gives the errno instead of throwing, so that successful and refused renames are checked
    // alike. The request goes to the old parent; the new one travels in `newdir`.
    return errnoOf([&] {
      s.call(from, fuse_opcode::FUSE_RENAME,
             {BodySegment::managed<fuse_rename_in>([&](fuse_rename_in& in) {
                in.newdir = to;
                in.flags = flags;
              }),
              text(oldName), text(newName)});
    });
  };
  check(rename(directory.nodeid, "file", 1, "moved", 4) == 0, "RENAME");
  // Both names belong to the same file at this point, and the exclusive rename must still be
  // refused because the new name is taken.
  check(rename(1, "moved", 1, "hard", 4) == EEXIST, "RENAME exclusive");
  check(rename(1, "dir", directory.nodeid, "inside", 0) == EINVAL, "RENAME into itself");

  // Compared as a whole, so a stale or extra name fails as well as a missing one. "file" is absent
  // because it was moved out of "dir".
  check(s.list(1) == std::set<std::string>{".", "..", "dir", "hard", "link", "moved"}, "READDIR");

  // Removal: a non-empty directory stays.
  s.entry(directory.nodeid, fuse_opcode::FUSE_MKNOD, {BodySegment::managed<fuse_mknod_in>([](fuse_mknod_in& in) {
                                                        // The rename left "dir" empty, so it needs a new
                                                        // entry before RMDIR can be refused. Once the fifo
                                                        // is unlinked the same RMDIR has to succeed.
                                                        in.mode = S_IFIFO | 0600;
                                                      }),
                                                      text("fifo")});
  check(errnoOf([&] { s.call(1, fuse_opcode::FUSE_RMDIR, {text("dir")}); }) == ENOTEMPTY, "RMDIR not empty");
  s.call(directory.nodeid, fuse_opcode::FUSE_UNLINK, {text("fifo")});
  s.call(1, fuse_opcode::FUSE_RMDIR, {text("dir")});
  s.call(1, fuse_opcode::FUSE_UNLINK, {text("hard")});
  check(s.attributes(file).nlink == 1, "UNLINK", "link count");
  // The open file still reads after its last name is gone.
  s.call(1, fuse_opcode::FUSE_UNLINK, {text("moved")});
  // Works through the handle opened by CREATE, which has to keep the contents alive until the
  // RELEASE below.
  check(s.readIntoRegion(file, handle, 0, 100, 100, 0), "READ after unlink");
  s.call(file, fuse_opcode::FUSE_RELEASE, {BodySegment::managed<fuse_release_in>([&](fuse_release_in& in) { in.fh = handle; })});
  check(errnoOf([&] { s.entry(1, fuse_opcode::FUSE_LOOKUP, {text("moved")}); }) == ENOENT, "LOOKUP after unlink");
  s.call(1, fuse_opcode::FUSE_SETVOLNAME, {text("Renamed")});
}

// The served folder must hold the file `name`, `size` bytes of the test pattern from offset 0, and
// a symbolic link "up" whose target contains "passwd".
void passthroughSession(Session& s, const std::string& name, std::size_t size) {
  init(s, FUSEInitFlags::replyBuffers);
  auto file = s.entry(1, fuse_opcode::FUSE_LOOKUP, {text(name)});
  check(S_ISREG(file.attr.mode) && file.attr.size == size, "LOOKUP");
  const auto handle = s.open(file.nodeid, fuse_opcode::FUSE_OPEN, 0);
  check(s.readIntoRegion(file.nodeid, handle, 0, size, size, 0), "READ into region");
  check(s.list(1).count(name) == 1, "READDIR");
  // The same node opened with flags 0 above; with 2 it must be refused at OPEN, before any write
  // is tried.
  check(errnoOf([&] { s.open(file.nodeid, fuse_opcode::FUSE_OPEN, 2); }) == EROFS, "OPEN for writing");
  check(errnoOf([&] {
          s.call(1, fuse_opcode::FUSE_MKDIR, {BodySegment::managed<fuse_mkdir_in>(), text("new")});
        }) == EROFS,
        "MKDIR");
  // The root is its own parent, so ".." must lead back to node 1. The first lookup turns a refusal
  // into a failed check; without it the second would throw and end the session.
  check(errnoOf([&] { s.entry(1, fuse_opcode::FUSE_LOOKUP, {text("..")}); }) == 0 &&
            s.entry(1, fuse_opcode::FUSE_LOOKUP, {text("..")}).nodeid == 1,
        "LOOKUP above the folder");
  // A link is served as a link, and never followed on the way to a name.
  auto up = s.entry(1, fuse_opcode::FUSE_LOOKUP, {text("up")});
  check(S_ISLNK(up.attr.mode), "LOOKUP of a link");
  // If the link were followed to "/etc", "passwd" would be found and the errno would be 0.
  check(errnoOf([&] { s.entry(up.nodeid, fuse_opcode::FUSE_LOOKUP, {text("passwd")}); }) == ENOENT,
        "LOOKUP through a link");
  s.call(file.nodeid, fuse_opcode::FUSE_RELEASE, {BodySegment::managed<fuse_release_in>([&](fuse_release_in& in) { in.fh = handle; })});
}

// The message is kept together with the connection it came on, because main() answers long after
// the event handler has returned.
struct Pending {
  xpc::Object request;
  xpc::Connection peer;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string script = argc > 2 ? argv[2] : "";
  // The argument counts are checked per script, so argv[3] and argv[4] are present whenever the
  // passthrough session reads them.
  if (!(script == "memfs" && argc == 3) && !(script == "passthrough" && argc == 5)) {
    std::fprintf(stderr, "usage: %s <report> memfs | passthrough <file name> <file size>\n", argv[0]);
    return 64;
  }
  report = std::fopen(argv[1], "w");
  if (!report) return 66;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Pending> pending;
  auto listener = xpc::Connection::createMachService(xpc::MountRecord::serviceName, xpc::MachServiceRole::listener);
  // The handlers run outside main()'s own flow and share the queue with it, so they touch it under
  // the mutex. They refer to locals of main() declared before the listener.
  listener.setEventHandler([&](const xpc::Object& event) {
    if (!event.is(xpc::Type::connection)) return;
    auto peer = xpc::Connection::from(event);
    // `peer` is captured by value, since the outer handler's local is gone by the time a message
    // arrives.
    peer.setEventHandler([&, peer](const xpc::Object& message) {
      if (!message.is(xpc::Type::dictionary)) return;
      std::lock_guard lock(mutex);
      pending.push_back({message, peer});
      arrived.notify_all();
    });
    // Activated once its handler is set, so no message can come in without one.
    peer.activate();
  });
  listener.activate();
  // Printed after the listener is active, because whoever started this program takes it as the
  // sign to launch the example. The flush matters when stdout is a pipe, where the line would
  // otherwise stay in the buffer.
  std::printf("ready\n");
  std::fflush(stdout);

  Pending request;
  {
    std::unique_lock lock(mutex);
    // The predicate covers a request that came before the wait began as well as wake-ups without
    // one.
    if (!arrived.wait_for(lock, 60s, [&] { return !pending.empty(); })) {
      fail("mount", "no request");
      return 1;
    }
    // One mount is served per run; requests queued after this one get no answer.
    request = pending.front();
  }
  check(request.request.getString(xpc::MountRecord::method) == qnxpc::XPCMethod::Mount::descriptor().identifier(),
        "mount", "method");
  auto input = request.request.get(xpc::MountRecord::input);
  Channel channel(std::make_unique<XPCTransport>(input.get(xpc::MountRecord::endpoint)));
  runtime::blockingWait(channel.open());
  Session session{channel};
  // An exception is caught here so that the mount is still answered and the channel closed.
  // Otherwise the example would be left waiting and the test would run into its time limit.
  try {
    if (script == "memfs") memfsSession(session);
    else passthroughSession(session, argv[3], std::stoul(argv[4]));
  } catch (const std::exception& error) {
    fail("session", error.what());
  }
  // The answer is sent after the session, so the example serves all of it while its mount call is
  // still waiting. It reports success even if checks failed; those show in the report and the exit
  // status.
  auto reply = xpc::createReply(request.request);
  auto output = xpc::Object::dictionary();
  output.set(xpc::MountRecord::error, xpc::Object::int64(0));
  output.set(xpc::MountRecord::mountCommandStatus, xpc::Object::int64(0));
  reply.set(xpc::MountRecord::output, output);
  request.peer.send(reply);
  // The unmount: DESTROY, then the channel closes.
  errnoOf([&] { channel.processAndWait(Request::destroy()); });
  // The errno of DESTROY is dropped on purpose of the sequence: the channel is closed whatever the
  // file system answered, since the close is what lets the example end.
  runtime::blockingWait(channel.close());
  listener.cancel();
  std::fprintf(report, failed ? "session failed\n" : "session ok\n");
  std::fclose(report);
  return failed ? 1 : 0;
}
