/*
 * Defines the numbers and plain records from which FUSE messages are put together. A request is a
 * fuse_in_header, then the body struct for its opcode where it has one, then any names or data; a
 * reply is a fuse_out_header followed by its own body. The header's unique value ties the two
 * together. Flag words say which optional fields of a body count, so a body must be read together
 * with its flags. A change to a struct needs the matching assertions at the end changed too, and
 * the process at the other end must agree.
 */
#pragma once
// FUSE protocol 7.19 in the layouts of the macOS variant (creation, backup and
// change times, BSD file flags, the reply-buffer record and the volume-rename
// opcode). Every record is plain data in host (little-endian) byte order with
// natural alignment; the static assertions below pin every size and offset,
// because the FUSE file system's process reads the same bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quarn::fuse {

// No record holds a pointer; what matters is that 64-bit fields align to 8 bytes, which some
// 32-bit hosts do not do.
static_assert(sizeof(void*) == 8, "the FUSE records assume a 64-bit host");
// Fields are copied as they lie in memory, without byte swapping.
static_assert(std::endian::native == std::endian::little, "the FUSE records travel little-endian");

// The numbers have gaps, such as 7 and 19, so they do not suit a dense table without holes. The
// fixed underlying type lets any 32-bit number from a message be held here, listed or not, so a
// switch has to expect unlisted values.
enum class fuse_opcode : std::uint32_t {
  FUSE_LOOKUP = 1,
  FUSE_FORGET = 2,
  FUSE_GETATTR = 3,
  FUSE_SETATTR = 4,
  FUSE_READLINK = 5,
  FUSE_SYMLINK = 6,
  FUSE_MKNOD = 8,
  FUSE_MKDIR = 9,
  FUSE_UNLINK = 10,
  FUSE_RMDIR = 11,
  FUSE_RENAME = 12,
  FUSE_LINK = 13,
  FUSE_OPEN = 14,
  FUSE_READ = 15,
  FUSE_WRITE = 16,
  FUSE_STATFS = 17,
  FUSE_RELEASE = 18,
  FUSE_FSYNC = 20,
  FUSE_SETXATTR = 21,
  FUSE_GETXATTR = 22,
  FUSE_LISTXATTR = 23,
  FUSE_INIT = 26,
  FUSE_OPENDIR = 27,
  FUSE_READDIR = 28,
  FUSE_RELEASEDIR = 29,
  FUSE_FSYNCDIR = 30,
  FUSE_ACCESS = 34,
  FUSE_CREATE = 35,
  FUSE_INTERRUPT = 36,
  FUSE_DESTROY = 38,
  FUSE_BATCH_FORGET = 42,
  // Far from the numbers before it: this is the volume-rename opcode of the macOS variant, which
  // goes with the volumeRename INIT flag.
  FUSE_SETVOLNAME = 61,
};

// Notification codes travel in fuse_out_header.error of a message whose
// unique is 0. The module interprets none of them; the type only names them.
enum class fuse_notify_code : std::uint32_t {};

// The version and flags of the INIT request the module sends.
inline constexpr std::uint32_t kKernelVersion = 7;
// Goes in fuse_init_in.minor, beside the major version 7.
inline constexpr std::uint32_t kKernelMinorVersion = 19;
// 16 MiB, or 16,777,216 bytes. The same number appears as bit24 below, but that is a flag and this
// is a length for max_readahead.
inline constexpr std::uint32_t kInitMaxReadahead = 0x01000000;

// INIT flag bits that the module requests or reads.
struct FUSEInitFlags {
  // Holds any combination of the bits below; 0 means none is set. The constants are static, so an
  // object is just these four bytes.
  std::uint32_t rawValue = 0;

  static constexpr std::uint32_t replyBuffers = 0x00200000;
  // The one bit named here that `requested` leaves out.
  static constexpr std::uint32_t payloadBuffers = 0x00400000;
  static constexpr std::uint32_t extendedAccess = 0x00800000;
  // Named by position: 1 << 24 is 0x01000000, and bit25 is the next one up.
  static constexpr std::uint32_t bit24 = 0x01000000;
  static constexpr std::uint32_t bit25 = 0x02000000;
  static constexpr std::uint32_t exclusiveRename = 0x04000000;
  static constexpr std::uint32_t caseInsensitive = 0x20000000;
  static constexpr std::uint32_t volumeRename = 0x40000000;

  // The mask sent in the INIT request (0x67a00000).
  static constexpr std::uint32_t requested =
      replyBuffers | extendedAccess | bit24 | bit25 | exclusiveRename | caseInsensitive | volumeRename;
};
// Worked out: bits 21 and 23 give 0x00a00000, bits 24 to 26 add 0x07000000, and bits 29 and 30 add
// 0x60000000. A flag added to the mask fails here until the expected value is changed as well.
static_assert(FUSEInitFlags::requested == 0x67a00000);

// fuse_getattr_in.getattr_flags: the handle in `fh` is valid.
inline constexpr std::uint32_t FUSE_GETATTR_FH = 0x1;

// fuse_setattr_in.valid bits.
inline constexpr std::uint32_t FATTR_MODE = 0x1;
// The bits combine: a change of owner and group together is FATTR_UID | FATTR_GID, or 0x6.
inline constexpr std::uint32_t FATTR_UID = 0x2;
inline constexpr std::uint32_t FATTR_GID = 0x4;
inline constexpr std::uint32_t FATTR_SIZE = 0x8;
inline constexpr std::uint32_t FATTR_ATIME = 0x10;
inline constexpr std::uint32_t FATTR_MTIME = 0x20;
// Unlike its neighbours this bit changes no attribute; it says that the `fh` field holds a usable
// handle.
inline constexpr std::uint32_t FATTR_FH = 0x40;
// The macOS variant's additions take the top four bits, 28 to 31, well away from the low ones.
inline constexpr std::uint32_t FATTR_CRTIME = 0x10000000;
inline constexpr std::uint32_t FATTR_CHGTIME = 0x20000000;
inline constexpr std::uint32_t FATTR_BKUPTIME = 0x40000000;
// Bit 31, so the mask has to stay unsigned; the value does not fit a signed 32-bit integer.
inline constexpr std::uint32_t FATTR_FLAGS = 0x80000000;

// Starts each request. The opcode decides how the bytes after these 40 are read.
struct fuse_in_header {
  // Length of the whole message, this header included: a GETATTR request is 40 + 16 = 56.
  std::uint32_t len;
  std::uint32_t opcode;
  // Repeated in the reply's header, which is how an answer finds its request.
  std::uint64_t unique;
  // The node the request acts on; for requests that carry a name, the directory in which the name
  // is meant.
  std::uint64_t nodeid;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t pid;
  // The struct would be rounded from 36 to 40 bytes anyway. Naming the gap makes it a member, so
  // value-initialising a record clears these bytes too.
  std::uint32_t padding;
};

// Starts each message from the server, replies and notifications alike.
struct fuse_out_header {
  // Counts this header as well, so a reply without a body has 16 here.
  std::uint32_t len;
  // In a reply, 0 for success or a negated errno value, such as -2 for ENOENT.
  std::int32_t error;
  std::uint64_t unique;
};

// Opens the negotiation: the body of the INIT request, with the sender's version and the
// FUSEInitFlags it asks for.
struct fuse_init_in {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t max_readahead;
  std::uint32_t flags;
};

// The answer to fuse_init_in. Its first four fields mirror the request's, so both sides' values
// can be compared field by field.
struct fuse_init_out {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t max_readahead;
  std::uint32_t flags;
  // The two 16-bit fields share one 4-byte word, which leaves max_write aligned at offset 20.
  std::uint16_t max_background;
  std::uint16_t congestion_threshold;
  // The largest data length the server takes in one WRITE.
  std::uint32_t max_write;
};

// Seven 64-bit fields come first and twelve 32-bit ones after, 56 + 48 = 104 bytes with no hidden
// gap. It is embedded in fuse_attr_out and fuse_entry_out, so a change of size here changes both
// of them.
struct fuse_attr {
  std::uint64_t ino;
  std::uint64_t size;
  std::uint64_t blocks;
  // Seconds since 1970, signed so that earlier times can be expressed. The nanoseconds of each
  // time sit apart, from offset 56 on, in the same order.
  std::int64_t atime;
  std::int64_t mtime;
  std::int64_t ctime;
  // Creation time, which the macOS variant adds; it pairs with crtimensec.
  std::int64_t crtime;
  std::int32_t atimensec;
  std::int32_t mtimensec;
  std::int32_t ctimensec;
  std::int32_t crtimensec;
  // File type and permission bits in one word, as in stat.
  std::uint32_t mode;
  std::uint32_t nlink;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t rdev;
  // BSD file flags, not open flags or FUSE flags.
  std::uint32_t flags;
  std::uint32_t blksize;
  std::uint32_t padding;
};

// Reply with a node's attributes. attr_valid and attr_valid_nsec form a duration for which they
// may be cached, not a point in time.
struct fuse_attr_out {
  std::uint64_t attr_valid;
  std::uint32_t attr_valid_nsec;
  // Fills offset 12 so that attr, which needs 8-byte alignment, begins at 16 without an unnamed
  // gap.
  std::uint32_t dummy;
  fuse_attr attr;
};

// Reply that introduces a node, for example to LOOKUP or MKDIR. Each successful one counts as a
// lookup of nodeid, and those counts are given back later through FORGET.
struct fuse_entry_out {
  std::uint64_t nodeid;
  // Tells apart two files that use the same node number at different times.
  std::uint64_t generation;
  // Two separate cache durations: entry_valid covers the name's link to the node, attr_valid the
  // attributes. Both keep their nanoseconds further down, at offsets 32 and 36.
  std::uint64_t entry_valid;
  std::uint64_t attr_valid;
  std::uint32_t entry_valid_nsec;
  std::uint32_t attr_valid_nsec;
  fuse_attr attr;
};

// A partial update: a field counts when its FATTR_ bit is set in `valid`, and is to be ignored
// otherwise. A zero in an unselected field therefore does not mean "set to zero".
struct fuse_setattr_in {
  std::uint32_t valid;
  std::uint32_t padding;
  // Read with FATTR_FH; without that bit the node in the header is the sole target.
  std::uint64_t fh;
  std::uint64_t size;
  std::uint64_t lock_owner;
  std::int64_t atime;
  std::int64_t mtime;
  // The unused fields hold their places. Without this one, atimensec would move from offset 56 to
  // 48 and everything after it would shift.
  std::uint64_t unused2;
  std::int32_t atimensec;
  std::int32_t mtimensec;
  std::uint32_t unused3;
  std::uint32_t mode;
  std::uint32_t unused4;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t unused5;
  // The macOS additions fill bytes 88 to 127, behind the common fields: three times, their
  // nanoseconds in the same order, then the file flags.
  std::int64_t bkuptime;
  std::int64_t chgtime;
  std::int64_t crtime;
  std::int32_t bkuptimensec;
  std::int32_t chgtimensec;
  std::int32_t crtimensec;
  // BSD file flags to set, selected by FATTR_FLAGS; `valid` is the word that holds the selection
  // bits.
  std::uint32_t flags;
};

// Five 64-bit counts take 40 bytes, four 32-bit words 16 and the spare words 24, which makes 80.
struct fuse_kstatfs {
  std::uint64_t blocks;
  // bfree counts all free blocks and bavail those open to ordinary users, so the two can differ.
  std::uint64_t bfree;
  std::uint64_t bavail;
  std::uint64_t files;
  std::uint64_t ffree;
  std::uint32_t bsize;
  std::uint32_t namelen;
  std::uint32_t frsize;
  std::uint32_t padding;
  // Six reserved words, 24 bytes, that are part of the size on the wire and cannot be dropped.
  std::uint32_t spare[6];
};

// A wrapper that adds no bytes: st lies at offset 0 and both sizes are 80.
struct fuse_statfs_out {
  fuse_kstatfs st;
};

// The node is named by the header. FORGET gets no reply.
struct fuse_forget_in {
  // How many lookups to give back, not a flag: a node looked up three times may be released by one
  // message with 3 here.
  std::uint64_t nlookup;
};

// Asks the server to give up the request `unique`; it gets no answer.
struct fuse_interrupt_in {
  // The request to be given up, as opposed to the header's own `unique`, which identifies the
  // interrupt message.
  std::uint64_t unique;
};

// Followed by `count` fuse_forget_one records. Three of them make a message of 40 + 8 + 3 * 16 =
// 96 bytes, so the count has to be checked against the message length before the records are read.
struct fuse_batch_forget_in {
  std::uint32_t count;
  std::uint32_t dummy;
};

// One node's share of a batch. It carries its own nodeid because the header has room for just one.
struct fuse_forget_one {
  std::uint64_t nodeid;
  std::uint64_t nlookup;
};

// The handle lies at offset 8 whether or not it is valid; FUSE_GETATTR_FH in getattr_flags
// decides.
struct fuse_getattr_in {
  std::uint32_t getattr_flags;
  std::uint32_t dummy;
  std::uint64_t fh;
};

// The new name follows as a NUL-terminated string: for "log" the message has 40 + 16 + 4 = 60
// bytes.
struct fuse_mknod_in {
  std::uint32_t mode;
  std::uint32_t rdev;
  std::uint32_t umask;
  std::uint32_t padding;
};

// The directory's name follows, NUL-terminated, right after these 8 bytes.
struct fuse_mkdir_in {
  std::uint32_t mode;
  std::uint32_t umask;
};

// Two NUL-terminated names follow, the old and then the new. The header's nodeid is the directory
// of the old name and newdir that of the new one; they are equal for a rename in place.
struct fuse_rename_in {
  std::uint64_t newdir;
  std::uint32_t flags;
  std::uint32_t padding;
};

// oldnodeid is the existing file, while the header names the directory that receives the link. The
// new name follows.
struct fuse_link_in {
  std::uint64_t oldnodeid;
};

// Body of both OPEN and OPENDIR; the opcode tells which.
struct fuse_open_in {
  std::uint32_t flags;
  std::uint32_t unused;
};

// Creates and opens in one step, so its reply carries two bodies, fuse_entry_out and then
// fuse_open_out: 16 + 144 + 16 = 176 bytes with the header. The file name follows this request
// body.
struct fuse_create_in {
  std::uint32_t flags;
  std::uint32_t mode;
  std::uint32_t umask;
  std::uint32_t padding;
};

// Serves READ and READDIR. For a directory, `offset` is not a byte position but an `off` value
// from an earlier fuse_dirent, or 0 to begin.
struct fuse_read_in {
  std::uint64_t fh;
  std::uint64_t offset;
  // The most bytes the reply may bring; a shorter reply is valid, as at the end of a file.
  std::uint32_t size;
  std::uint32_t read_flags;
  std::uint64_t lock_owner;
  std::uint32_t flags;
  std::uint32_t padding;
};

// Laid out like fuse_read_in, field for field. When the data travels inside the message it follows
// here: 4096 bytes make 40 + 40 + 4096 = 4176.
struct fuse_write_in {
  std::uint64_t fh;
  std::uint64_t offset;
  std::uint32_t size;
  std::uint32_t write_flags;
  std::uint64_t lock_owner;
  std::uint32_t flags;
  std::uint32_t padding;
};

// Body of RELEASE and RELEASEDIR. The two 32-bit words fill 8 bytes together, so lock_owner is
// aligned without padding.
struct fuse_release_in {
  std::uint64_t fh;
  std::uint32_t flags;
  std::uint32_t release_flags;
  std::uint64_t lock_owner;
};

// Shared by FSYNC and FSYNCDIR. Bit 0 of fsync_flags asks for the data alone, without all
// metadata.
struct fuse_fsync_in {
  std::uint64_t fh;
  std::uint32_t fsync_flags;
  std::uint32_t padding;
};

// The attribute's name with its NUL follows, then the value. `size` counts the value alone, so the
// value's start has to be found from the end of the name.
struct fuse_setxattr_in {
  std::uint32_t size;
  std::uint32_t flags;
  // Offset inside the attribute's value, which macOS uses for the resource fork.
  std::uint32_t position;
  std::uint32_t padding;
};

// Used by GETXATTR and LISTXATTR. A size of 0 asks how long the answer would be, and a
// fuse_getxattr_out comes back; otherwise the bytes themselves do.
struct fuse_getxattr_in {
  std::uint32_t size;
  std::uint32_t padding;
  // At offset 8 here as in fuse_setxattr_in, though the word before it is padding instead of
  // flags.
  std::uint32_t position;
  std::uint32_t padding2;
};

// The access to test for; the caller it is tested for is the uid and gid in the header.
struct fuse_access_in {
  std::uint32_t mask;
  std::uint32_t padding;
};

// The server chooses `fh`, and later reads, writes and releases send it back unchanged; the value
// has no meaning to the side that receives it.
struct fuse_open_out {
  std::uint64_t fh;
  std::uint32_t open_flags;
  std::uint32_t padding;
};

// Bytes accepted, which may be fewer than fuse_write_in.size asked for.
struct fuse_write_out {
  std::uint32_t size;
  std::uint32_t padding;
};

// The length a value or name list needs, sent when the request's size was 0. The layout equals
// fuse_write_out, so the request must tell them apart.
struct fuse_getxattr_out {
  std::uint32_t size;
  std::uint32_t padding;
};

// Reply to a READ whose data went into the request's shared "reply" region:
// `size` bytes were written there.
struct fuse_reply_buf_out {
  // Describes bytes that are not in this message: header and body stay at 16 + 8 = 24 bytes
  // however much was read.
  std::uint32_t size;
  std::uint32_t flags;
};

// One directory record of a READDIR reply; `namelen` name bytes follow, then
// padding to a multiple of 8.
struct fuse_dirent {
  std::uint64_t ino;
  // The position after this record, to be passed as the next READDIR offset. It belongs to the
  // server and need not be a byte count.
  std::uint64_t off;
  // Counts the name's bytes alone, without padding. The name has no terminating NUL, so this field
  // is what ends it.
  std::uint32_t namelen;
  std::uint32_t type;
};

// Total length of a directory record with a name of `namelen` bytes.
constexpr std::size_t fuseDirentSize(std::size_t namelen) {
  // Adding 7 and clearing the low three bits rounds up: 5 name bytes give 36, cut to 32, and 9
  // give 40, which stays 40. A 32-bit namelen cannot overflow the 64-bit sum.
  return (sizeof(fuse_dirent) + namelen + 7) & ~std::size_t{7};
}

// The wire layout, byte for byte. A record must be plain, standard-layout data
// so that it can be copied in and out of message bytes.
static_assert(sizeof(fuse_in_header) == 40 && std::is_trivially_copyable_v<fuse_in_header> && std::is_standard_layout_v<fuse_in_header>);
// The offsets are pinned besides the size because swapping two fields of equal width, such as uid
// and gid, leaves sizeof unchanged.
static_assert(offsetof(fuse_in_header, len) == 0);
static_assert(offsetof(fuse_in_header, opcode) == 4);
static_assert(offsetof(fuse_in_header, unique) == 8);
static_assert(offsetof(fuse_in_header, nodeid) == 16);
static_assert(offsetof(fuse_in_header, uid) == 24);
static_assert(offsetof(fuse_in_header, gid) == 28);
static_assert(offsetof(fuse_in_header, pid) == 32);
static_assert(offsetof(fuse_in_header, padding) == 36);
static_assert(sizeof(fuse_out_header) == 16 && std::is_trivially_copyable_v<fuse_out_header> && std::is_standard_layout_v<fuse_out_header>);
static_assert(offsetof(fuse_out_header, len) == 0);
static_assert(offsetof(fuse_out_header, error) == 4);
static_assert(offsetof(fuse_out_header, unique) == 8);
static_assert(sizeof(fuse_init_in) == 16 && std::is_trivially_copyable_v<fuse_init_in> && std::is_standard_layout_v<fuse_init_in>);
static_assert(offsetof(fuse_init_in, major) == 0);
static_assert(offsetof(fuse_init_in, minor) == 4);
static_assert(offsetof(fuse_init_in, max_readahead) == 8);
static_assert(offsetof(fuse_init_in, flags) == 12);
static_assert(sizeof(fuse_init_out) == 24 && std::is_trivially_copyable_v<fuse_init_out> && std::is_standard_layout_v<fuse_init_out>);
static_assert(offsetof(fuse_init_out, major) == 0);
static_assert(offsetof(fuse_init_out, minor) == 4);
static_assert(offsetof(fuse_init_out, max_readahead) == 8);
static_assert(offsetof(fuse_init_out, flags) == 12);
static_assert(offsetof(fuse_init_out, max_background) == 16);
static_assert(offsetof(fuse_init_out, congestion_threshold) == 18);
static_assert(offsetof(fuse_init_out, max_write) == 20);
// If this size changes, the embedding records fail as well: 16 + 104 = 120 for fuse_attr_out and
// 40 + 104 = 144 for fuse_entry_out.
static_assert(sizeof(fuse_attr) == 104 && std::is_trivially_copyable_v<fuse_attr> && std::is_standard_layout_v<fuse_attr>);
static_assert(offsetof(fuse_attr, ino) == 0);
static_assert(offsetof(fuse_attr, size) == 8);
static_assert(offsetof(fuse_attr, blocks) == 16);
static_assert(offsetof(fuse_attr, atime) == 24);
static_assert(offsetof(fuse_attr, mtime) == 32);
static_assert(offsetof(fuse_attr, ctime) == 40);
static_assert(offsetof(fuse_attr, crtime) == 48);
static_assert(offsetof(fuse_attr, atimensec) == 56);
static_assert(offsetof(fuse_attr, mtimensec) == 60);
static_assert(offsetof(fuse_attr, ctimensec) == 64);
static_assert(offsetof(fuse_attr, crtimensec) == 68);
static_assert(offsetof(fuse_attr, mode) == 72);
static_assert(offsetof(fuse_attr, nlink) == 76);
static_assert(offsetof(fuse_attr, uid) == 80);
static_assert(offsetof(fuse_attr, gid) == 84);
static_assert(offsetof(fuse_attr, rdev) == 88);
static_assert(offsetof(fuse_attr, flags) == 92);
static_assert(offsetof(fuse_attr, blksize) == 96);
static_assert(offsetof(fuse_attr, padding) == 100);
static_assert(sizeof(fuse_attr_out) == 120 && std::is_trivially_copyable_v<fuse_attr_out> && std::is_standard_layout_v<fuse_attr_out>);
static_assert(offsetof(fuse_attr_out, attr_valid) == 0);
static_assert(offsetof(fuse_attr_out, attr_valid_nsec) == 8);
static_assert(offsetof(fuse_attr_out, dummy) == 12);
static_assert(offsetof(fuse_attr_out, attr) == 16);
static_assert(sizeof(fuse_entry_out) == 144 && std::is_trivially_copyable_v<fuse_entry_out> && std::is_standard_layout_v<fuse_entry_out>);
static_assert(offsetof(fuse_entry_out, nodeid) == 0);
static_assert(offsetof(fuse_entry_out, generation) == 8);
static_assert(offsetof(fuse_entry_out, entry_valid) == 16);
static_assert(offsetof(fuse_entry_out, attr_valid) == 24);
static_assert(offsetof(fuse_entry_out, entry_valid_nsec) == 32);
static_assert(offsetof(fuse_entry_out, attr_valid_nsec) == 36);
static_assert(offsetof(fuse_entry_out, attr) == 40);
static_assert(sizeof(fuse_setattr_in) == 128 && std::is_trivially_copyable_v<fuse_setattr_in> && std::is_standard_layout_v<fuse_setattr_in>);
static_assert(offsetof(fuse_setattr_in, valid) == 0);
static_assert(offsetof(fuse_setattr_in, padding) == 4);
static_assert(offsetof(fuse_setattr_in, fh) == 8);
static_assert(offsetof(fuse_setattr_in, size) == 16);
static_assert(offsetof(fuse_setattr_in, lock_owner) == 24);
static_assert(offsetof(fuse_setattr_in, atime) == 32);
static_assert(offsetof(fuse_setattr_in, mtime) == 40);
// Unused and padding fields are pinned like the rest, since they keep later fields in place.
static_assert(offsetof(fuse_setattr_in, unused2) == 48);
static_assert(offsetof(fuse_setattr_in, atimensec) == 56);
static_assert(offsetof(fuse_setattr_in, mtimensec) == 60);
static_assert(offsetof(fuse_setattr_in, unused3) == 64);
static_assert(offsetof(fuse_setattr_in, mode) == 68);
static_assert(offsetof(fuse_setattr_in, unused4) == 72);
static_assert(offsetof(fuse_setattr_in, uid) == 76);
static_assert(offsetof(fuse_setattr_in, gid) == 80);
static_assert(offsetof(fuse_setattr_in, unused5) == 84);
static_assert(offsetof(fuse_setattr_in, bkuptime) == 88);
static_assert(offsetof(fuse_setattr_in, chgtime) == 96);
static_assert(offsetof(fuse_setattr_in, crtime) == 104);
static_assert(offsetof(fuse_setattr_in, bkuptimensec) == 112);
static_assert(offsetof(fuse_setattr_in, chgtimensec) == 116);
static_assert(offsetof(fuse_setattr_in, crtimensec) == 120);
static_assert(offsetof(fuse_setattr_in, flags) == 124);
static_assert(sizeof(fuse_kstatfs) == 80 && std::is_trivially_copyable_v<fuse_kstatfs> && std::is_standard_layout_v<fuse_kstatfs>);
static_assert(offsetof(fuse_kstatfs, blocks) == 0);
static_assert(offsetof(fuse_kstatfs, bfree) == 8);
static_assert(offsetof(fuse_kstatfs, bavail) == 16);
static_assert(offsetof(fuse_kstatfs, files) == 24);
static_assert(offsetof(fuse_kstatfs, ffree) == 32);
static_assert(offsetof(fuse_kstatfs, bsize) == 40);
static_assert(offsetof(fuse_kstatfs, namelen) == 44);
static_assert(offsetof(fuse_kstatfs, frsize) == 48);
static_assert(offsetof(fuse_kstatfs, padding) == 52);
// An array is pinned by its start; with the size of 80 that leaves exactly 24 bytes for it.
static_assert(offsetof(fuse_kstatfs, spare) == 56);
static_assert(sizeof(fuse_statfs_out) == 80 && std::is_trivially_copyable_v<fuse_statfs_out> && std::is_standard_layout_v<fuse_statfs_out>);
static_assert(offsetof(fuse_statfs_out, st) == 0);
static_assert(sizeof(fuse_forget_in) == 8 && std::is_trivially_copyable_v<fuse_forget_in> && std::is_standard_layout_v<fuse_forget_in>);
static_assert(sizeof(fuse_interrupt_in) == 8 && std::is_trivially_copyable_v<fuse_interrupt_in>);
static_assert(offsetof(fuse_forget_in, nlookup) == 0);
static_assert(sizeof(fuse_batch_forget_in) == 8 && std::is_trivially_copyable_v<fuse_batch_forget_in> && std::is_standard_layout_v<fuse_batch_forget_in>);
static_assert(offsetof(fuse_batch_forget_in, count) == 0);
static_assert(offsetof(fuse_batch_forget_in, dummy) == 4);
static_assert(sizeof(fuse_forget_one) == 16 && std::is_trivially_copyable_v<fuse_forget_one> && std::is_standard_layout_v<fuse_forget_one>);
static_assert(offsetof(fuse_forget_one, nodeid) == 0);
static_assert(offsetof(fuse_forget_one, nlookup) == 8);
static_assert(sizeof(fuse_getattr_in) == 16 && std::is_trivially_copyable_v<fuse_getattr_in> && std::is_standard_layout_v<fuse_getattr_in>);
static_assert(offsetof(fuse_getattr_in, getattr_flags) == 0);
static_assert(offsetof(fuse_getattr_in, dummy) == 4);
static_assert(offsetof(fuse_getattr_in, fh) == 8);
static_assert(sizeof(fuse_mknod_in) == 16 && std::is_trivially_copyable_v<fuse_mknod_in> && std::is_standard_layout_v<fuse_mknod_in>);
static_assert(offsetof(fuse_mknod_in, mode) == 0);
static_assert(offsetof(fuse_mknod_in, rdev) == 4);
static_assert(offsetof(fuse_mknod_in, umask) == 8);
static_assert(offsetof(fuse_mknod_in, padding) == 12);
static_assert(sizeof(fuse_mkdir_in) == 8 && std::is_trivially_copyable_v<fuse_mkdir_in> && std::is_standard_layout_v<fuse_mkdir_in>);
static_assert(offsetof(fuse_mkdir_in, mode) == 0);
static_assert(offsetof(fuse_mkdir_in, umask) == 4);
static_assert(sizeof(fuse_rename_in) == 16 && std::is_trivially_copyable_v<fuse_rename_in> && std::is_standard_layout_v<fuse_rename_in>);
static_assert(offsetof(fuse_rename_in, newdir) == 0);
static_assert(offsetof(fuse_rename_in, flags) == 8);
static_assert(offsetof(fuse_rename_in, padding) == 12);
static_assert(sizeof(fuse_link_in) == 8 && std::is_trivially_copyable_v<fuse_link_in> && std::is_standard_layout_v<fuse_link_in>);
static_assert(offsetof(fuse_link_in, oldnodeid) == 0);
static_assert(sizeof(fuse_open_in) == 8 && std::is_trivially_copyable_v<fuse_open_in> && std::is_standard_layout_v<fuse_open_in>);
static_assert(offsetof(fuse_open_in, flags) == 0);
static_assert(offsetof(fuse_open_in, unused) == 4);
static_assert(sizeof(fuse_create_in) == 16 && std::is_trivially_copyable_v<fuse_create_in> && std::is_standard_layout_v<fuse_create_in>);
static_assert(offsetof(fuse_create_in, flags) == 0);
static_assert(offsetof(fuse_create_in, mode) == 4);
static_assert(offsetof(fuse_create_in, umask) == 8);
static_assert(offsetof(fuse_create_in, padding) == 12);
static_assert(sizeof(fuse_read_in) == 40 && std::is_trivially_copyable_v<fuse_read_in> && std::is_standard_layout_v<fuse_read_in>);
static_assert(offsetof(fuse_read_in, fh) == 0);
static_assert(offsetof(fuse_read_in, offset) == 8);
static_assert(offsetof(fuse_read_in, size) == 16);
static_assert(offsetof(fuse_read_in, read_flags) == 20);
static_assert(offsetof(fuse_read_in, lock_owner) == 24);
static_assert(offsetof(fuse_read_in, flags) == 32);
static_assert(offsetof(fuse_read_in, padding) == 36);
// These offsets equal those of fuse_read_in, but each record is pinned by itself, so a change to
// one does not pass unnoticed through the other.
static_assert(sizeof(fuse_write_in) == 40 && std::is_trivially_copyable_v<fuse_write_in> && std::is_standard_layout_v<fuse_write_in>);
static_assert(offsetof(fuse_write_in, fh) == 0);
static_assert(offsetof(fuse_write_in, offset) == 8);
static_assert(offsetof(fuse_write_in, size) == 16);
static_assert(offsetof(fuse_write_in, write_flags) == 20);
static_assert(offsetof(fuse_write_in, lock_owner) == 24);
static_assert(offsetof(fuse_write_in, flags) == 32);
static_assert(offsetof(fuse_write_in, padding) == 36);
static_assert(sizeof(fuse_release_in) == 24 && std::is_trivially_copyable_v<fuse_release_in> && std::is_standard_layout_v<fuse_release_in>);
static_assert(offsetof(fuse_release_in, fh) == 0);
static_assert(offsetof(fuse_release_in, flags) == 8);
static_assert(offsetof(fuse_release_in, release_flags) == 12);
static_assert(offsetof(fuse_release_in, lock_owner) == 16);
static_assert(sizeof(fuse_fsync_in) == 16 && std::is_trivially_copyable_v<fuse_fsync_in> && std::is_standard_layout_v<fuse_fsync_in>);
static_assert(offsetof(fuse_fsync_in, fh) == 0);
static_assert(offsetof(fuse_fsync_in, fsync_flags) == 8);
static_assert(offsetof(fuse_fsync_in, padding) == 12);
static_assert(sizeof(fuse_setxattr_in) == 16 && std::is_trivially_copyable_v<fuse_setxattr_in> && std::is_standard_layout_v<fuse_setxattr_in>);
static_assert(offsetof(fuse_setxattr_in, size) == 0);
static_assert(offsetof(fuse_setxattr_in, flags) == 4);
static_assert(offsetof(fuse_setxattr_in, position) == 8);
static_assert(offsetof(fuse_setxattr_in, padding) == 12);
static_assert(sizeof(fuse_getxattr_in) == 16 && std::is_trivially_copyable_v<fuse_getxattr_in> && std::is_standard_layout_v<fuse_getxattr_in>);
static_assert(offsetof(fuse_getxattr_in, size) == 0);
static_assert(offsetof(fuse_getxattr_in, padding) == 4);
static_assert(offsetof(fuse_getxattr_in, position) == 8);
static_assert(offsetof(fuse_getxattr_in, padding2) == 12);
static_assert(sizeof(fuse_access_in) == 8 && std::is_trivially_copyable_v<fuse_access_in> && std::is_standard_layout_v<fuse_access_in>);
static_assert(offsetof(fuse_access_in, mask) == 0);
static_assert(offsetof(fuse_access_in, padding) == 4);
static_assert(sizeof(fuse_open_out) == 16 && std::is_trivially_copyable_v<fuse_open_out> && std::is_standard_layout_v<fuse_open_out>);
static_assert(offsetof(fuse_open_out, fh) == 0);
static_assert(offsetof(fuse_open_out, open_flags) == 8);
static_assert(offsetof(fuse_open_out, padding) == 12);
static_assert(sizeof(fuse_write_out) == 8 && std::is_trivially_copyable_v<fuse_write_out> && std::is_standard_layout_v<fuse_write_out>);
static_assert(offsetof(fuse_write_out, size) == 0);
static_assert(offsetof(fuse_write_out, padding) == 4);
static_assert(sizeof(fuse_getxattr_out) == 8 && std::is_trivially_copyable_v<fuse_getxattr_out> && std::is_standard_layout_v<fuse_getxattr_out>);
static_assert(offsetof(fuse_getxattr_out, size) == 0);
static_assert(offsetof(fuse_getxattr_out, padding) == 4);
static_assert(sizeof(fuse_reply_buf_out) == 8 && std::is_trivially_copyable_v<fuse_reply_buf_out> && std::is_standard_layout_v<fuse_reply_buf_out>);
static_assert(offsetof(fuse_reply_buf_out, size) == 0);
static_assert(offsetof(fuse_reply_buf_out, flags) == 4);
static_assert(sizeof(fuse_dirent) == 24 && std::is_trivially_copyable_v<fuse_dirent> && std::is_standard_layout_v<fuse_dirent>);
static_assert(offsetof(fuse_dirent, ino) == 0);
static_assert(offsetof(fuse_dirent, off) == 8);
static_assert(offsetof(fuse_dirent, namelen) == 16);
static_assert(offsetof(fuse_dirent, type) == 20);
// Covers the three cases of rounding: a name that needs padding, one that ends on a multiple of 8,
// and an empty one that leaves the bare 24-byte record.
static_assert(fuseDirentSize(5) == 32 && fuseDirentSize(8) == 32 && fuseDirentSize(0) == 24);

}  // namespace quarn::fuse
