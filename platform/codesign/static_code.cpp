/*
 * Signs code and checks it by means of a small text statement. sign() hashes the files, renders
 * the statement, signs that text and stores it in the bundle or behind the file's own bytes.
 * check() goes the other way: it finds the statement, parses it, verifies it with the key it names
 * and then hashes the files again. signingFacts() and checkValidity() both start from check() and
 * only afterwards compare the signer with the anchor. For a running process the opened image takes
 * the place of the executable's path, and its digests come from one cache shared by the whole
 * process.
 */
#include "platform/codesign/static_code.h"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/bundle/bundle.h"
#include "platform/system/system_paths.h"
#include "platform/encoding/hex.h"

namespace quarn::codesign {

namespace {

constexpr std::string_view header = "quarn-code-signature 1\n";
constexpr std::string_view trailerMagic = "QNCODSIG";
// A signed single file is laid out as own bytes, statement, length in 8 little-endian bytes,
// magic. A program of 1000 bytes with a statement of 300 bytes is 1316 bytes long.
constexpr std::size_t trailerSize = 8 + 8;  // statement length, magic

struct FileHash {
  std::string path;  // relative to the code; "." for a single file
  Digest digest;
};

// parseStatement() fills in `signature` and `signedText`, the exact text that the signature
// covers; sign() leaves both empty and builds its text from the other members.
struct Statement {
  std::string identifier;
  std::string team;
  PublicKeyBytes signer{};
  std::vector<FileHash> files;
  std::vector<std::uint8_t> signature;
  std::string signedText;
};

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Statement lines are split at spaces and newlines, so a newline inside an identifier would start
// a line of its own. Bytes from 0x80 up pass, which admits UTF-8 names.
bool isWord(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The order of lines is part of the format: check() renders a parsed statement again and expects
// the same bytes. A new key must therefore be added both here and in parseStatement(). An empty
// team gets no line.
std::string statementText(const Statement& s) {
  std::string text(header);
  text += "identifier " + s.identifier + "\n";
  if (!s.team.empty()) text += "team " + s.team + "\n";
  text += "signer " + encoding::hex(s.signer) + "\n";
  for (const auto& file : s.files) text += "file " + file.path + " " + encoding::hex(file.digest) + "\n";
  return text;
}

// Succeeds only at a signature line that ends the text; running out of lines before one is a
// failure. A repeated key simply overwrites the earlier value here, and the comparison in check()
// then refuses the statement.
std::optional<Statement> parseStatement(std::string_view text) {
  if (!text.starts_with(header)) return std::nullopt;
  Statement s;
  std::size_t position = header.size();
  bool haveSigner = false;
  while (position < text.size()) {
    auto end = text.find('\n', position);
    if (end == std::string_view::npos) return std::nullopt;
    auto line = text.substr(position, end - position);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "signature") {
      // `position` is still the start of the signature line, so the signed text runs up to and
      // including the newline before it.
      s.signedText = std::string(text.substr(0, position));
      s.signature.resize(64);
      if (!encoding::parseHex(value, s.signature) || end + 1 != text.size()) return std::nullopt;
      if (s.identifier.empty() || !haveSigner) return std::nullopt;
      return s;
    }
    if (key == "identifier") {
      s.identifier = value;
    } else if (key == "team") {
      s.team = value;
    } else if (key == "signer") {
      if (!encoding::parseHex(value, s.signer)) return std::nullopt;
      haveSigner = true;
    } else if (key == "file") {
      // Splits at the last space because a path may contain spaces and a hex digest does not:
      // "Contents/MacOS/My App" stays whole.
      auto split = value.rfind(' ');
      if (split == std::string_view::npos) return std::nullopt;
      FileHash file{std::string(value.substr(0, split)), {}};
      if (!encoding::parseHex(value.substr(split + 1), file.digest)) return std::nullopt;
      s.files.push_back(std::move(file));
    } else {
      return std::nullopt;
    }
    position = end + 1;
  }
  return std::nullopt;
}

// Digests of running images by file identity: a write moves the change time
// (which no caller can set back), a replacement changes device or inode.
class ImageDigests {
public:
  // The digest of the first `length` bytes of the opened image; nothing when
  // the file changed while it was read.
  std::optional<Digest> digest(int fd, std::uint64_t length) {
    // The identity is taken before and after hashing. Only if both agree do the bytes read belong
    // to the key under which the digest is stored.
    auto before = system::FileIdentity::of(fd);
    if (!before) return std::nullopt;
    Key key{*before, length};
    {
      // The lock is released while the file is hashed, so a large image does not hold up other
      // threads. Two threads may then hash the same image; the second emplace() leaves the first
      // entry in place.
      std::lock_guard lock(mutex_);
      if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    // Opening the descriptor's /proc entry gives a separate read position and reaches the same
    // file even if its name is gone.
    auto digest = sha256OfFile(fmt::format("/proc/self/fd/{}", fd), length);
    auto after = system::FileIdentity::of(fd);
    if (!after || !(*after == *before)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (cache_.size() >= capacity) cache_.clear();  // images are few; a flood of copies only costs rehashing
    cache_.emplace(key, digest);
    return digest;
  }

private:
  static constexpr std::size_t capacity = 256;
  // The length is part of the key because one file can be hashed whole, as a bundle's executable,
  // or only up to its appended statement.
  struct Key {
    system::FileIdentity file;
    std::uint64_t length;
    friend bool operator<(const Key& a, const Key& b) {
      auto tie = [](const Key& k) {
        // The order has no meaning beyond serving the map; two keys share an entry only when all
        // six values agree.
        return std::tuple(k.file.device, k.file.inode, k.file.changed.tv_sec, k.file.changed.tv_nsec, k.file.size,
                          k.length);
      };
      return tie(a) < tie(b);
    }
  };
  std::mutex mutex_;
  std::map<Key, Digest> cache_;
};

ImageDigests& imageDigests() {
  // Built at first use, which C++ makes thread-safe, and shared by all StaticCode objects.
  static ImageDigests digests;
  return digests;
}

std::filesystem::path signatureFile(const std::filesystem::path& bundle) {
  return bundle / "Contents" / "_CodeSignature" / "CodeSignature";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CodeSigningError(fmt::format("Cannot read {}", path.string()));
  // An empty file gives an empty string, which parseStatement() refuses, so an empty signature
  // file counts as malformed rather than missing.
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A single file's own length and its appended statement, if any.
struct SplitFile {
  std::uint64_t contentLength;
  std::optional<std::string> statement;
};

// Opened at the end so that tellg() gives the size. A file without the magic is returned as
// unsigned, with its full size as content.
SplitFile splitFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw CodeSigningError(fmt::format("Cannot read {}", path.string()));
  auto size = static_cast<std::uint64_t>(in.tellg());
  if (size < trailerSize) return {size, std::nullopt};
  char trailer[trailerSize];
  in.seekg(static_cast<std::streamoff>(size - trailerSize));
  in.read(trailer, trailerSize);
  if (std::string_view(trailer + 8, 8) != trailerMagic) return {size, std::nullopt};
  std::uint64_t length = 0;
  // Reads from the highest byte down: 2C 01 followed by six zero bytes gives 0x012C, which is 300.
  for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(trailer[i]);
  // The magic is there but the length cannot fit. An empty statement, unlike none, makes check()
  // report a malformed signature instead of unsigned code. Subtracting on the size's side avoids
  // overflow, since the size is known to be at least 16.
  if (length > size - trailerSize) return {size, std::string()};
  std::string statement(length, '\0');
  in.seekg(static_cast<std::streamoff>(size - trailerSize - length));
  in.read(statement.data(), static_cast<std::streamsize>(length));
  return {size - trailerSize - length, std::move(statement)};
}

constexpr std::string_view infoPlistFile = "Contents/Info.plist";

// The files that make a bundle's code now: its Info.plist and its executable.
std::vector<std::string> bundleFiles(const std::filesystem::path& path) {
  // The order, Info.plist before executable, is fixed because check() compares the list with the
  // statement index by index. Paths are relative, so a signed bundle can be moved. What cannot be
  // found is left out, which gives a shorter list.
  std::vector<std::string> files;
  auto bundle = bundle::Bundle::open(path);
  std::error_code error;
  if (std::filesystem::exists(path / infoPlistFile, error)) files.emplace_back(infoPlistFile);
  if (bundle) {
    if (auto executable = bundle->executablePath()) files.push_back(executable->lexically_relative(path).string());
  }
  return files;
}

// The information dictionary that requirements see: a bundle's Info.plist, or
// the one built into a single file (both are covered by the signature).
bundle::PropertyList informationOf(const std::filesystem::path& path, bool isBundle) {
  // Code that cannot be opened yields an empty dictionary, so a requirement on one of its strings
  // is not met.
  auto code = isBundle ? bundle::Bundle::open(path) : bundle::Bundle::openBare(path);
  return code ? code->infoDictionary() : bundle::PropertyList();
}

}  // namespace

std::string_view describe(CodeStatus status) {
  // Without a default case, compilers can warn when a new status has no text; the return below
  // serves values outside the enumeration.
  switch (status) {
    case CodeStatus::valid: return "valid";
    case CodeStatus::notSigned: return "code object is not signed at all";
    case CodeStatus::malformedSignature: return "the signature is malformed";
    case CodeStatus::invalidSignature: return "the signature is invalid";
    case CodeStatus::modified: return "a sealed file was modified, added or removed";
    case CodeStatus::requirementNotMet: return "the code does not satisfy the requirement";
  }
  return "unknown";
}

std::optional<VerifyingKey> systemAnchor() {
  // A missing and an unusable anchor file look alike to callers: no key, so no code counts as
  // signed by the anchor, while other requirements still work.
  try {
    return VerifyingKey::readPEM(system::systemPath(system::SystemPath::signingAnchor));
  } catch (const CodeSigningError&) {
    return std::nullopt;
  }
}

// Symbolic links are followed, and any directory is taken for a bundle. Nothing is read from the
// code yet, so a result does not mean that it is signed.
std::optional<StaticCode> StaticCode::create(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  return StaticCode(path, std::filesystem::is_directory(status));
}

std::optional<StaticCode> StaticCode::forProcess(const system::PeerProcess& process) {
  auto image = process.openImage();
  if (!image) return std::nullopt;
  // The name is only where to look for the bundle; what runs is the opened image.
  std::error_code error;
  auto executable = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", image.get()), error);
  if (error) return std::nullopt;
  auto bundle = bundle::Bundle::bundlePathContaining(executable);
  StaticCode code(bundle ? *bundle : executable, bundle.has_value());
  // Keeps the descriptor open for as long as a copy of this object lives, so later checks hash the
  // image that was opened here.
  code.image_ = std::make_shared<const system::UniqueFd>(std::move(image));
  return code;
}

namespace {

// The statement is set only when the status is valid, so callers must look at the status before
// using it.
struct Checked {
  CodeStatus status;
  std::optional<Statement> statement;
};

// The digest of a file of the code; `image`, when given, stands for the
// executable (for a bundle: the file at `relative` must be that very image).
Digest fileDigest(const std::filesystem::path& code, const std::string& relative, const system::UniqueFd* image,
                  std::optional<std::uint64_t> length) {
  // Without an image everything is read by path. With one, Info.plist is still read by path, but
  // the executable's bytes come from the open descriptor.
  auto file = relative == "." ? code : code / relative;
  if (!image || relative == infoPlistFile) return sha256OfFile(file, length.value_or(UINT64_MAX));
  auto named = system::FileIdentity::of(file.string());
  auto running = system::FileIdentity::of(image->get());
  // A single file skips this test because its path is only a name for the image. In a bundle the
  // named executable must share device and inode with the image, or the digest would vouch for a
  // file that is not running.
  if (relative != "." && (!named || !running || !named->sameFile(*running)))
    throw CodeSigningError(fmt::format("{} is not the running executable", file.string()));
  auto digest = imageDigests().digest(image->get(), length.value_or(UINT64_MAX));
  if (!digest) throw CodeSigningError(fmt::format("{} changed while it was read", code.string()));
  return *digest;
}

// Each stage depends on the one before: no file is hashed until the statement has parsed and its
// signature has verified.
Checked check(const std::filesystem::path& path, bool isBundle, const system::UniqueFd* image) {
  std::string text;
  std::optional<std::uint64_t> contentLength;
  try {
    if (isBundle) {
      std::error_code error;
      if (!std::filesystem::exists(signatureFile(path), error)) return {CodeStatus::notSigned, {}};
      text = readFile(signatureFile(path));
    } else {
      // For a running file the statement too is read through the descriptor, so statement and
      // hashed bytes come from the same image.
      auto split = splitFile(image ? std::filesystem::path(fmt::format("/proc/self/fd/{}", image->get())) : path);
      if (!split.statement) return {CodeStatus::notSigned, {}};
      text = std::move(*split.statement);
      contentLength = split.contentLength;
    }
  } catch (const CodeSigningError&) {
    return {CodeStatus::notSigned, {}};
  }
  auto statement = parseStatement(text);
  // Accepts only the exact form that statementText() produces. Two identifier lines, lines in
  // another order or a "team" line with an empty value parse, but render differently and are
  // refused.
  if (!statement || statementText(*statement) != statement->signedText) return {CodeStatus::malformedSignature, {}};
  // This shows that the statement is intact, not whose key signed it; that question is left to the
  // anchor comparison in the callers.
  if (!VerifyingKey::fromBytes(statement->signer).verify(bytesOf(statement->signedText), statement->signature)) {
    return {CodeStatus::invalidSignature, {}};
  }
  try {
    if (isBundle) {
      auto expected = bundleFiles(path);
      // Catches an Info.plist or executable that appeared or vanished since signing, and keeps the
      // index into the statement's files within range below.
      if (expected.size() != statement->files.size()) return {CodeStatus::modified, {}};
      // A running bundle must be running its own executable.
      if (image && expected.size() < 2) return {CodeStatus::modified, {}};
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& file = statement->files[i];
        if (file.path != expected[i] || fileDigest(path, file.path, image, std::nullopt) != file.digest)
          return {CodeStatus::modified, {}};
      }
    } else {
      // Only the bytes before the statement are hashed, since a statement cannot contain a hash of
      // itself.
      if (statement->files.size() != 1 || statement->files[0].path != "." ||
          fileDigest(path, ".", image, contentLength) != statement->files[0].digest) {
        return {CodeStatus::modified, {}};
      }
    }
  } catch (const CodeSigningError&) {
    // An unreadable file, another executable than the running one and an image that changed during
    // hashing all arrive here as exceptions.
    return {CodeStatus::modified, {}};
  }
  return {CodeStatus::valid, std::move(statement)};
}

}  // namespace

std::optional<SigningFacts> StaticCode::signingFacts(const std::optional<VerifyingKey>& anchor) const {
  auto checked = check(path_, bundle_, image_.get());
  if (checked.status != CodeStatus::valid) return std::nullopt;
  // The system anchor is read from disk at each call, so a newly installed key counts from the
  // next check on.
  auto key = anchor ? anchor : systemAnchor();
  // Code with a valid signature from another key still yields facts, only with signedByAnchor
  // false; the same holds when there is no anchor at all.
  return SigningFacts{checked.statement->identifier, checked.statement->team,
                      key && key->bytes() == checked.statement->signer, informationOf(path_, bundle_)};
}

CodeStatus StaticCode::checkValidity(const Requirement* requirement, const std::optional<VerifyingKey>& anchor) const {
  auto checked = check(path_, bundle_, image_.get());
  // Without a requirement the answer is complete here, and no anchor is loaded.
  if (checked.status != CodeStatus::valid || !requirement) return checked.status;
  auto key = anchor ? anchor : systemAnchor();
  SigningFacts facts{checked.statement->identifier, checked.statement->team,
                     key && key->bytes() == checked.statement->signer, informationOf(path_, bundle_)};
  return requirement->isSatisfiedBy(facts) ? CodeStatus::valid : CodeStatus::requirementNotMet;
}

void StaticCode::sign(const SigningKey& key, std::string_view identifier, std::string_view team) const {
  // Both words are checked before anything is written, so a refused name leaves an earlier
  // signature as it was.
  if (!isWord(identifier)) throw CodeSigningError(fmt::format("Invalid identifier \"{}\"", identifier));
  if (!team.empty() && !isWord(team)) throw CodeSigningError(fmt::format("Invalid team \"{}\"", team));
  Statement statement;
  statement.identifier = identifier;
  statement.team = team;
  statement.signer = key.verifyingKey().bytes();
  std::uint64_t contentLength = 0;
  if (bundle_) {
    for (auto& file : bundleFiles(path_)) statement.files.push_back({file, sha256OfFile(path_ / file)});
  } else {
    // An earlier statement is not counted, so signing again hashes the same bytes as the first
    // time.
    contentLength = splitFile(path_).contentLength;
    statement.files.push_back({".", sha256OfFile(path_, contentLength)});
  }
  std::string text = statementText(statement);
  // The signature covers the text before its own line, which is exactly what parseStatement()
  // recovers as signedText.
  text += "signature " + encoding::hex(key.sign(bytesOf(text))) + "\n";

  if (bundle_) {
    std::filesystem::create_directories(signatureFile(path_).parent_path());
    std::ofstream out(signatureFile(path_), std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing first brings out write errors; a stream that failed to open fails this test as
    // well.
    if (!out.flush()) throw CodeSigningError(fmt::format("Cannot write {}", signatureFile(path_).string()));
    return;
  }
  // A single file: drop an earlier statement, then append the new one.
  std::filesystem::resize_file(path_, contentLength);
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  char length[8];
  // Lowest byte first, as splitFile() expects: a length of 300 is stored as 2C 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((std::uint64_t(text.size()) >> (8 * i)) & 0xFF);
  // The fixed-size trailer must come last, because splitFile() finds the statement by working back
  // from the end of the file.
  out << text;
  out.write(length, 8);
  out << trailerMagic;
  if (!out.flush()) throw CodeSigningError(fmt::format("Cannot write {}", path_.string()));
}

}  // namespace quarn::codesign
