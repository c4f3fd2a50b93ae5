// Answers nested deeply enough to exhaust a thread's stack, read on a thread
// whose stack is small, as the volume's callback threads may be.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "disk/webdav/lock_discovery.h"
#include "disk/webdav/multistatus_listing.h"

namespace quarn::disk {
namespace {

// Spread over the 20,000 levels of the first test, 524288 bytes come to about 26 a level, less
// than a call frame takes, so a reader that recursed all the way down would overflow.
constexpr std::size_t kSmallStack = 512 * 1024;

// Runs `work` to its end on a fresh thread with a stack of `bytes`.
void onSmallStack(std::function<void()> work, std::size_t bytes = kSmallStack) {
  // std::thread offers no way to choose a stack size, hence the pthread calls.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, bytes);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer pthread_create takes;
  // `work` reaches it through the void pointer.
  auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  int failed = pthread_create(&thread, &attributes, run, &work);
  // Released before the check, so the throwing path frees the attributes too.
  pthread_attr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("cannot start a thread with a small stack");
  // The join keeps `work`, and whatever it captured by reference, alive until the thread is done,
  // and lets the caller read the results without a lock.
  pthread_join(thread, nullptr);
}

// nested(2, "a") gives <D:x><D:x>a</D:x></D:x>. The D prefix is not declared here, so the text is
// only valid inside one of the wrappers below.
std::string nested(int depth, std::string_view innermost = {}) {
  std::string text;
  // Each level costs 11 bytes: 5 to open and 6 to close.
  text.reserve(static_cast<std::size_t>(depth) * 11 + innermost.size());
  for (int i = 0; i < depth; ++i) text += "<D:x>";
  text += innermost;
  for (int i = 0; i < depth; ++i) text += "</D:x>";
  return text;
}

std::string lockDiscoveryListing(std::string_view inside) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/</D:href>"
         "<D:propstat><D:prop><D:lockdiscovery>" +
         std::string(inside) + "</D:lockdiscovery></D:prop></D:propstat></D:response></D:multistatus>";
}

std::string lockBody(std::string_view inside) {
  return "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + std::string(inside) +
         "</D:lockdiscovery></D:prop>";
}

constexpr const char* kDeepActiveLock =
    "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:depth>0</D:depth><D:owner>alice</D:owner><D:timeout>Second-600</D:timeout>"
    "<D:locktoken><D:href>opaquelocktoken:deep</D:href></D:locktoken></D:activelock>";

// Pairs a reader with the wrapping that puts the nesting inside the lockdiscovery element of its
// kind of answer.
struct Reader {
  const char* name;
  std::function<std::string(std::string_view)> wrap;
  std::function<std::optional<DavError>(std::string_view)> read;  // the error the reader reports
};

const Reader kReaders[] = {
    {"listing", lockDiscoveryListing,
     [](std::string_view body) {
       std::optional<DavError> error;
       (void)parseFileList(body, "/dav/", &error);
       return error;
     }},
    {"lock answer", lockBody,
     [](std::string_view body) {
       std::optional<DavError> error;
       (void)LockDiscovery::createFromXmlFromLockbody(body, &error);
       return error;
     }},
    {"lock discovery of a property read", lockDiscoveryListing,
     [](std::string_view body) {
       std::optional<DavError> error;
       (void)LockDiscovery::createFromXmlFromPropfindbody(body, &error);
       return error;
     }},
};

TEST(DeepXml, AnswersNestedPastTheLimitAreUnreadableNotACrash) {
  // About 140 KB: 20,000 nested elements.
  for (const auto& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    std::string body = reader.wrap(nested(20000));
    std::optional<DavError> error;
    // The body is built beforehand, so only the reading runs on the small stack.
    onSmallStack([&] { error = reader.read(body); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorXMLParse);
  }
}

TEST(DeepXml, AnswersJustInsideTheLimitAreReadWalkedAndFreed) {
  // The lock sits below nearly as many elements as the limit leaves room
  // for, besides the answer's own wrapping and the lock's fields.
  const int depth = xml::kMaximumElementDepth - 16;
  std::optional<LockDiscovery> fromLock, fromPropfind;
  onSmallStack([&] {
    std::optional<DavError> error;
    fromLock = LockDiscovery::createFromXmlFromLockbody(lockBody(nested(depth, kDeepActiveLock)), &error);
    EXPECT_FALSE(error);
    fromPropfind = LockDiscovery::createFromXmlFromPropfindbody(lockDiscoveryListing(nested(depth, kDeepActiveLock)), &error);
    EXPECT_FALSE(error);

    // Local to the lambda, so the tree is also destroyed on the small stack.
    VQXMLDomParser parser;
    ASSERT_TRUE(parser.parse(lockBody(nested(depth))));
    parser.rootElement()->debugDump();
  });
  ASSERT_TRUE(fromLock);
  EXPECT_EQ(fromLock->locktoken, "opaquelocktoken:deep");
  ASSERT_TRUE(fromPropfind);
  EXPECT_EQ(fromPropfind->owner, "alice");

  VQXMLDomParser parser;
  // lockBody adds two elements around the nesting, which takes the depth to two past the limit.
  EXPECT_FALSE(parser.parse(lockBody(nested(xml::kMaximumElementDepth))));
  ASSERT_TRUE(parser.error());
}

}  // namespace
}  // namespace quarn::disk
