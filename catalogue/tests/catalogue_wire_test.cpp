// Every record and failure case of the method catalogues against its literal
// wire dictionary, and back: each decodes from exactly that dictionary to an
// equal value, and the malformed forms fail with the decoder's texts.

#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue/client_factories.h"
#include "catalogue/daemon_methods.h"
#include "catalogue/installer_logger_methods.h"
#include "catalogue/mount_methods.h"
#include "xpc/xpc_decoder.h"
#include "xpc/xpc_encoder.h"
#include "xpc/tests/wire_objects.h"

namespace quarn::qnxpc {
namespace {

using coding::DecodingError;
using xpc::Object;
using testing::dict;
using testing::same;

// The wire form of a case without payload: its name maps to an empty dictionary, not to null or a
// bare string.
Object empty() { return Object::dictionary(); }
// Signed integers travel as int64 whatever their C++ width, so the std::int32_t exit status -2 is
// expected as int64 -2. Narrowing is checked on decode.
Object i64(std::int64_t v) { return Object::int64(v); }
Object str(const char* v) { return Object::string(v); }
Object strings(std::initializer_list<const char*> values) {
  auto array = Object::array();
  for (const char* v : values) array.append(Object::string(v));
  return array;
}


// One row of the round-trip table. The two callables hide the row's C++ type, which lets records,
// variants and plain integers share one vector.
struct WireCase {
  std::string name;
  std::function<Object()> encode;
  Object wire;
  // True when the given object decodes to a value equal to the one the row was built from.
  std::function<bool(const Object&)> decodesBack;
};

// T is deduced from `value`, which decides what is decoded. Rows therefore wrap a failure case in
// its variant, as in MountError{illegalArguments{}}; passing the bare case would test that struct
// alone, not the variant around it. T must be copyable and have operator==.
template <class T>
WireCase wire(std::string name, T value, Object expected) {
  // Each closure keeps its own copy of `value`, so a row stays valid after this function returns.
  return WireCase{std::move(name), [value] { return XPCEncoder().encode(value); }, std::move(expected),
                  [value](const Object& object) { return XPCDecoder().decode<T>(object) == value; }};
}

TEST(CatalogueWire, EveryRecordAndFailureCaseHasItsLiteralForm) {
  using namespace MountErrors;
  namespace KX = LoadKernelExtensionErrors;
  // The discover input row expects this same text on the wire, so it also pins the upper-case
  // letters of an encoded UUID.
  const UUID volume = *UUID::parse("6F1C2A4E-0B3D-4C5E-8F70-91A2B3C4D5E6");
  // A variant becomes a dictionary with one key, the case name, whose value holds the payload. An
  // unnamed payload sits under "_0" and nests: mountCommandFailed{status{32}} is
  // {mountCommandFailed: {_0: {status: {_0: 32}}}}. Named fields keep their names, as in the kext
  // rows. An absent optional is left out, so MountOptions{} is just {flags: 0}, while an empty
  // list is still written as an empty array. Flags(5) has the unnamed bit 4 beside local (1), and
  // it must survive the round trip.
  const std::vector<WireCase> cases = {
      // version
      wire("version failure", XPCMethod::Version::Failure{}, dict({{"bundleVersionLookupFailed", empty()}})),
      // mount catalogue
      wire("options local named", MountOptions{MountOptions::Flags::local(), "Disk"},
           dict({{"flags", i64(1)}, {"volumeName", str("Disk")}})),
      wire("options plain", MountOptions{}, dict({{"flags", i64(0)}})),
      wire("flags unknown bit", MountOptions::Flags(5), i64(5)),
      wire("illegalArguments", MountError{illegalArguments{}}, dict({{"illegalArguments", empty()}})),
      wire("fileSystemExtensionNotFound", MountError{fileSystemExtensionNotFound{}},
           dict({{"fileSystemExtensionNotFound", empty()}})),
      wire("fileSystemExtensionRequiresApproval", MountError{fileSystemExtensionRequiresApproval{}},
           dict({{"fileSystemExtensionRequiresApproval", empty()}})),
      wire("activatingDeviceFailed attaching", MountError{activatingDeviceFailed{ActivateDeviceErrors::attachingDeviceFailed{}}},
           dict({{"activatingDeviceFailed", dict({{"_0", dict({{"attachingDeviceFailed", empty()}})}})}})),
      wire("activatingDeviceFailed initializing",
           MountError{activatingDeviceFailed{ActivateDeviceErrors::initializingDeviceFailed{}}},
           dict({{"activatingDeviceFailed", dict({{"_0", dict({{"initializingDeviceFailed", empty()}})}})}})),
      wire("initializingVolumeFailed", MountError{initializingVolumeFailed{}}, dict({{"initializingVolumeFailed", empty()}})),
      wire("creatingMountPointFailed", MountError{creatingMountPointFailed{}}, dict({{"creatingMountPointFailed", empty()}})),
      wire("mountCommandFailed status", MountError{mountCommandFailed{MountCommandErrors::status{32}}},
           dict({{"mountCommandFailed", dict({{"_0", dict({{"status", dict({{"_0", i64(32)}})}})}})}})),
      wire("mountCommandFailed status -1", MountError{mountCommandFailed{MountCommandErrors::status{-1}}},
           dict({{"mountCommandFailed", dict({{"_0", dict({{"status", dict({{"_0", i64(-1)}})}})}})}})),
      wire("mountCommandFailed unknown", MountError{mountCommandFailed{MountCommandErrors::unknown{}}},
           dict({{"mountCommandFailed", dict({{"_0", dict({{"unknown", empty()}})}})}})),
      wire("mount unknown", MountError{MountErrors::unknown{}}, dict({{"unknown", empty()}})),
      // daemon catalogue
      wire("discover input", XPCMethod::DiscoverServer::Input{volume},
           dict({{"identifier", str("6F1C2A4E-0B3D-4C5E-8F70-91A2B3C4D5E6")}})),
      wire("discover failure", XPCMethod::DiscoverServer::Failure{}, dict({{"discoveringServerFailed", empty()}})),
      wire("deactivate input", XPCMethod::DeactivateDevice::Input{"disk4"}, dict({{"bsdName", str("disk4")}})),
      wire("detachingDeviceFailed", DeactivateDeviceError{DeactivateDeviceErrors::detachingDeviceFailed{}},
           dict({{"detachingDeviceFailed", empty()}})),
      wire("removingDiskImageFailed", DeactivateDeviceError{DeactivateDeviceErrors::removingDiskImageFailed{}},
           dict({{"removingDiskImageFailed", empty()}})),
      wire("kext loaded", KernelExtensionState{KernelExtensionStates::loaded{"kx.quarn.filesystems.quarn.a", "3"}},
           dict({{"loaded", dict({{"identifier", str("kx.quarn.filesystems.quarn.a")}, {"version", str("3")}})}})),
      wire("kext invalid", KernelExtensionState{KernelExtensionStates::invalid{"kx.quarn.filesystems.quarn.a"}},
           dict({{"invalid", dict({{"identifier", str("kx.quarn.filesystems.quarn.a")}})}})),
      wire("kext notLoaded", KernelExtensionState{KernelExtensionStates::notLoaded{}}, dict({{"notLoaded", empty()}})),
      wire("kext load input", *URL::parse("file:///Library/Filesystems/quarn.kext/"),
           dict({{"relative", str("file:///Library/Filesystems/quarn.kext/")}})),
      wire("kext load input with base", *URL::parse("quarn.kext/", URL::parse("file:///Library/Filesystems/")),
           dict({{"relative", str("quarn.kext/")}, {"base", dict({{"relative", str("file:///Library/Filesystems/")}})}})),
      wire("bundleNotFound", LoadKernelExtensionError{KX::bundleNotFound{}}, dict({{"bundleNotFound", empty()}})),
      wire("bundleDamaged", LoadKernelExtensionError{KX::bundleDamaged{}}, dict({{"bundleDamaged", empty()}})),
      wire("load unloadFailed", LoadKernelExtensionError{KX::unloadFailed{-536870206}},
           dict({{"unloadFailed", dict({{"_0", i64(-536870206)}})}})),
      wire("loadFailed", LoadKernelExtensionError{KX::loadFailed{-536870160}},
           dict({{"loadFailed", dict({{"_0", i64(-536870160)}})}})),
      wire("initializingSystemInformationFailed", LoadKernelExtensionError{KX::initializingSystemInformationFailed{}},
           dict({{"initializingSystemInformationFailed", empty()}})),
      wire("unload unloadFailed", UnloadKernelExtensionError{UnloadKernelExtensionErrors::unloadFailed{7}},
           dict({{"unloadFailed", dict({{"_0", i64(7)}})}})),
      // installer and logger catalogues
      wire("install all", XPCMethod::Install::Input{XPCMethod::Install::Components(3), false},
           dict({{"components", i64(3)}, {"force", Object::boolean(false)}})),
      wire("install nothing forced", XPCMethod::Install::Input{XPCMethod::Install::Components(0), true},
           dict({{"components", i64(0)}, {"force", Object::boolean(true)}})),
      wire("installingComponentsFailed", XPCMethod::Install::Failure{XPCMethod::Install::installingComponentsFailed{{"kx.quarn.app.launchservice.daemon", "kx.quarn.fs"}}},
           dict({{"installingComponentsFailed", dict({{"identifiers", strings({"kx.quarn.app.launchservice.daemon", "kx.quarn.fs"})}})}})),
      wire("installingComponentsFailed none", XPCMethod::Install::Failure{XPCMethod::Install::installingComponentsFailed{}},
           dict({{"installingComponentsFailed", dict({{"identifiers", Object::array()}})}})),
      wire("log mode", XPCMethod::StartLog::Mode::stream, str("stream")),
      wire("log unknown", XPCMethod::StartLog::Failure{XPCMethod::StartLog::unknown{}}, dict({{"unknown", empty()}})),
      wire("log alreadyRunning", XPCMethod::StartLog::Failure{XPCMethod::StartLog::alreadyRunning{}},
           dict({{"alreadyRunning", empty()}})),
      wire("log preemtivelyTerminated", XPCMethod::StartLog::Failure{XPCMethod::StartLog::preemtivelyTerminated{}},
           dict({{"preemtivelyTerminated", empty()}})),
      wire("log exit status", std::int32_t(-2), i64(-2)),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object encoded = c.encode();
    // `expected` is the hand-written literal, and the descriptions are printed because a plain
    // failure would show only false.
    EXPECT_TRUE(same(encoded, c.wire)) << encoded.description() << " != " << c.wire.description();
    // Decodes the literal rather than `encoded`, so a mistake made alike in encoder and decoder
    // cannot cancel out.
    EXPECT_TRUE(c.decodesBack(c.wire));
  }
}

// These records hold live XPC objects and cannot use the table. StartLog::Input has no operator==,
// and its descriptor comes back under another number, so fields are checked one by one.
TEST(CatalogueWire, RecordsWithRawObjects) {
  // An anonymous listener supplies a real endpoint object without a registered service name.
  auto listener = xpc::Connection::createAnonymousListener();
  Object endpoint = listener.endpoint();
  auto output = XPCEncoder().encode(XPCMethod::DiscoverServer::Output{{endpoint}, MountOptions{{}, "V"}});
  // The wrapped object sits directly under its key, with no extra dictionary for the wrapper.
  EXPECT_EQ(output.get("endpoint"), endpoint);
  EXPECT_TRUE(same(output.get("options"), dict({{"flags", i64(0)}, {"volumeName", str("V")}})));
  auto back = XPCDecoder().decode<XPCMethod::DiscoverServer::Output>(output);
  EXPECT_EQ(back.endpoint.wrappedValue, endpoint);
  EXPECT_EQ(back.options.volumeName, "V");
  // The endpoint's type is the user's to check; a missing one is a missing field.
  EXPECT_NO_THROW(XPCDecoder().decode<XPCMethod::DiscoverServer::Output>(
      dict({{"endpoint", str("x")}, {"options", dict({{"flags", i64(0)}})}})));
  // A wrapper does not make its field optional: leaving out "endpoint" throws even though a value
  // of the wrong type is let through.
  EXPECT_THROW(XPCDecoder().decode<XPCMethod::DiscoverServer::Output>(dict({{"options", dict({{"flags", i64(0)}})}})),
               DecodingError);
  listener.cancel();

  int fds[2];
  // ASSERT rather than EXPECT, since after a failed pipe the array holds no usable descriptors and
  // the rest of the test would work on garbage.
  ASSERT_EQ(::pipe(fds), 0);
  using XPCMethod::StartLog::Input;
  auto input = XPCEncoder().encode(Input{XPCMethod::StartLog::Mode::show, true, {{fds[1]}}});
  // The expected list is alphabetical, not in the field order mode, enableColor, output.
  EXPECT_EQ(input.keys(), (std::vector<std::string>{"enableColor", "mode", "output"}));
  EXPECT_TRUE(input.get("output").is(xpc::Type::fd));
  EXPECT_TRUE(same(input.get("mode"), str("show")));
  auto decoded = XPCDecoder().decode<Input>(input);
  // fds[1] is still open here, so the kernel cannot reuse its number; a different one proves that
  // a duplicate was made. The check below is needed too, because -1 would also differ. The
  // duplicate belongs to this test and is closed along with both pipe ends.
  EXPECT_NE(decoded.output.wrappedValue.rawValue, fds[1]);
  EXPECT_GE(decoded.output.wrappedValue.rawValue, 0);
  ::close(decoded.output.wrappedValue.rawValue);
  ::close(fds[0]);
  ::close(fds[1]);
  // An int64 where a descriptor belongs does not throw; the field decodes to -1. Code receiving
  // this input must test for a negative value before it uses the descriptor.
  auto noDescriptor = XPCDecoder().decode<Input>(
      dict({{"mode", str("show")}, {"enableColor", Object::boolean(false)}, {"output", i64(1)}}));
  EXPECT_EQ(noDescriptor.output.wrappedValue.rawValue, -1);
}

// One row of the rejection table: a decode that has to throw, with the kind and the exact text of
// its DecodingError.
struct StrictCase {
  std::string name;
  std::function<void()> decode;
  DecodingError::Kind kind;
  std::string text;
};

// T has to be named by the caller, since a wire object says nothing of the type it should become.
// The decoded value is dropped because only the exception matters.
template <class T>
std::function<void()> decoding(Object object) {
  return [object] { XPCDecoder().decode<T>(object); };
}

// The kinds follow a pattern. A wrong number of case keys, a wrong wire type or an out-of-range
// integer is typeMismatch; a missing field is keyNotFound; an unexpected key or a text that does
// not parse is dataCorrupted.
TEST(CatalogueWire, MalformedFormsFailStrictly) {
  // Too many keys and no key at all give the same text, also for a variant with a single
  // alternative such as Version::Failure.
  const std::string oneKey = "Invalid number of keys found, expected one.";
  using Kind = DecodingError::Kind;
  // Case and field names are the wire keys and must match letter for letter, so renaming one in
  // C++ changes the protocol. Unknown keys are refused, not skipped, which means a peer that adds
  // a field breaks older decoders. Integers are not converted between signs: uint64 1 fails
  // although it would fit. The range rows start just past the limit, as 1ll << 31 is 2147483648
  // and the largest int32 is 2147483647.
  const std::vector<StrictCase> cases = {
      {"mount error two keys", decoding<MountError>(dict({{"illegalArguments", empty()}, {"unknown", empty()}})),
       Kind::typeMismatch, oneKey},
      {"mount error no key", decoding<MountError>(empty()), Kind::typeMismatch, oneKey},
      {"kext two states", decoding<KernelExtensionState>(dict({{"notLoaded", empty()}, {"invalid", dict({{"identifier", str("a")}})}})),
       Kind::typeMismatch, oneKey},
      {"kext loaded without version", decoding<KernelExtensionState>(dict({{"loaded", dict({{"identifier", str("a")}})}})),
       Kind::keyNotFound, "Coding key CodingKeys(stringValue: \"version\", intValue: nil) not found"},
      {"version failure empty", decoding<XPCMethod::Version::Failure>(empty()), Kind::typeMismatch, oneKey},
      {"version failure other key", decoding<XPCMethod::Version::Failure>(dict({{"other", empty()}})),
       Kind::dataCorrupted, "Failed to decode CodingKeys(bundleVersionLookupFailed)"},
      {"misspelt case", decoding<XPCMethod::StartLog::Failure>(dict({{"preemptivelyTerminated", empty()}})),
       Kind::dataCorrupted, "Failed to decode CodingKeys(unknown, alreadyRunning, preemtivelyTerminated)"},
      {"options without flags", decoding<MountOptions>(dict({{"volumeName", str("x")}})), Kind::keyNotFound,
       "Coding key CodingKeys(stringValue: \"flags\", intValue: nil) not found"},
      {"options unknown key", decoding<MountOptions>(dict({{"flags", i64(0)}, {"extra", i64(0)}})), Kind::dataCorrupted,
       "Failed to decode MountOptions"},
      {"status beyond int32", decoding<MountCommandError>(dict({{"status", dict({{"_0", i64(1ll << 31)}})}})),
       Kind::typeMismatch, "Int64 value exceeds Int32 value range"},
      {"status without payload", decoding<MountCommandError>(dict({{"status", empty()}})), Kind::keyNotFound,
       "Coding key CodingKeys(stringValue: \"_0\", intValue: nil) not found"},
      {"payload-less case with payload", decoding<DeactivateDeviceError>(dict({{"detachingDeviceFailed", dict({{"_0", i64(1)}})}})),
       Kind::dataCorrupted, "Failed to decode detachingDeviceFailed"},
      {"flags unsigned", decoding<MountOptions>(dict({{"flags", Object::uint64(1)}})), Kind::typeMismatch,
       "Expected encoded type int64"},
      {"uuid malformed", decoding<XPCMethod::DiscoverServer::Input>(dict({{"identifier", str("not-a-uuid")}})),
       Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string."},
      {"log mode unknown", decoding<XPCMethod::StartLog::Mode>(str("tail")), Kind::dataCorrupted,
       "Cannot initialize Value from invalid String value tail"},
      {"exit status beyond int32", decoding<std::int32_t>(i64(1ll << 40)), Kind::typeMismatch,
       "Int64 value exceeds Int32 value range"},
      {"url not a url", decoding<URL>(dict({{"relative", str("")}})), Kind::dataCorrupted, "Invalid URL string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.decode();
      // Reached only if nothing was thrown. The failure is non-fatal, so later rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      // An exception of another type is not caught here; it leaves the loop and fails the whole
      // test.
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.debugDescription(), c.text);
    }
  }
}

// Identifiers are compared with literals because both ends of a connection must agree on them; a
// changed string here means a changed protocol.
TEST(CatalogueMethods, IdentifiersShapesAndRawValues) {
  EXPECT_EQ(XPCMethod::Mount::descriptor().identifier(), "mount");
  EXPECT_EQ(XPCMethod::DiscoverServer::descriptor().identifier(), "server/discover");
  EXPECT_EQ(XPCMethod::DeactivateDevice::descriptor().identifier(), "device/deactivate");
  EXPECT_EQ(XPCMethod::CheckKernelExtension::descriptor().identifier(), "kernel-extension/check");
  EXPECT_EQ(XPCMethod::LoadKernelExtension::descriptor().identifier(), "kernel-extension/load");
  EXPECT_EQ(XPCMethod::UnloadKernelExtension::descriptor().identifier(), "kernel-extension/unload");
  EXPECT_EQ(XPCMethod::Install::descriptor().identifier(), "install");
  EXPECT_EQ(XPCMethod::StartLog::descriptor().identifier(), "log/start");
  EXPECT_EQ(XPCMethod::StopLog::descriptor().identifier(), "log/stop");
  EXPECT_EQ(XPCMethod::StartLog::modeFromRawValue("stream"), XPCMethod::StartLog::Mode::stream);
  // Matching is case-sensitive, and an unknown text gives an empty optional where decoding a Mode
  // would throw.
  EXPECT_EQ(XPCMethod::StartLog::modeFromRawValue("Show"), std::nullopt);
  // 5 is 4 + 1, so local (1) is found although bit 4 has no name.
  EXPECT_TRUE((MountOptions::Flags(5).contains(MountOptions::Flags::local())));
  using XPCMethod::Install::Components;
  // 1 | 2 is 3, the value the "install all" row sends.
  EXPECT_EQ((Components::privilegedHelpers() | Components::fileSystemExtensions()).rawValue, 3);

  using namespace MountErrors;
  // Covers each MountError alternative, with mountCommandFailed listed twice because its payload
  // chooses between 7 and 8. activatingDeviceFailed{} takes the first ActivateDeviceError by
  // default, which does not affect its code. A new alternative needs a row here, since without a
  // branch it would silently become -1.
  const std::vector<std::pair<MountError, std::int64_t>> codes = {
      {illegalArguments{}, 1}, {fileSystemExtensionNotFound{}, 2}, {fileSystemExtensionRequiresApproval{}, 3},
      {activatingDeviceFailed{}, 4}, {initializingVolumeFailed{}, 5}, {creatingMountPointFailed{}, 6},
      {mountCommandFailed{MountCommandErrors::status{3}}, 7}, {mountCommandFailed{MountCommandErrors::unknown{}}, 8},
      {MountErrors::unknown{}, -1}};
  for (const auto& [error, code] : codes) EXPECT_EQ(mountReplyCode(error), code);
}

TEST(ClientFactories, RequirementsNameTeamAndIdentifier) {
  // The full text is compared once, in the code signing requirement language: an Apple-issued
  // certificate chain, the team in the leaf certificate's OU field, and the peer's signing
  // identifier. The clauses are joined by `and`, so a peer has to meet all three.
  EXPECT_EQ(XPCClients::peerRequirement(XPCClients::daemonIdentifier),
            "anchor apple generic and certificate leaf[subject.OU] = \"Q8V2LZ7HKN\" and identifier "
            "\"kx.quarn.app.launchservice.daemon\"");
  // Only the ending is compared for the two services. Including the opening and closing quotes
  // pins the whole identifier, so a longer one with the same beginning would fail.
  EXPECT_TRUE(XPCClients::peerRequirement(XPCClients::installerService)
                  .ends_with("identifier \"kx.quarn.app.xpcservice.installer\""));
  EXPECT_TRUE(XPCClients::peerRequirement(XPCClients::loggerService).ends_with("identifier \"kx.quarn.app.xpcservice.logger\""));
  // Each call must build a new client. The handles are compared first and then the clients behind
  // them, so neither a cached client nor two handles that wrap one equal connection would pass.
  auto first = XPCClients::daemon();
  auto second = XPCClients::daemon();
  EXPECT_NE(first, second);
  EXPECT_FALSE(*first == *second);
}

}  // namespace
}  // namespace quarn::qnxpc
