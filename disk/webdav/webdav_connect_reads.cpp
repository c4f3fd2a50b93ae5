// Property reads, listings and the server's facts about items.
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "disk/webdav/retry.h"
#include "disk/webdav/webdav_connect.h"

namespace quarn::disk {
namespace {

// A header looked up under its exact name first, then ignoring case.
std::optional<std::string> headerValue(const HeaderFields& fields, std::string_view name) {
  if (auto exact = TDCommonUtils::getObjectFromDictionary(fields, name)) return exact;
  return TDCommonUtils::getObjectFromDictionaryIgnoreCase(fields, name);
}

// Every nullopt from here comes with kErrorXMLParse, so a caller can tell a malformed answer from
// a request that failed on its way.
std::optional<VQXMLDomParser> parseReaderBody(const std::string& body, ErrorOut error) {
  VQXMLDomParser parser;
  if (!parser.parse(body)) {
    setError(error, connectError(kErrorXMLParse, kReaderParseFailure));
    return std::nullopt;
  }
  return parser;
}

std::string pathOfURL(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

// Sends one PROPFIND and makes no retry itself; the public readers wrap it in withRetries. A
// caller can get null with an error, a command with an error, or a command alone, so it has to
// test the error as well as the pointer before it reads the body.
std::unique_ptr<VQWDCmdPropFind> TDWebDAVConnect::propfind(std::string_view path, int depth, std::string body,
                                                           const HeaderFields& headers, const StatusTable& table,
                                                           ErrorOut error) {
  auto command = std::make_unique<VQWDCmdPropFind>(urlOf(path), coninfo_);
  command->depth = depth;
  command->requestBody = std::move(body);
  command->requestHeader = headers;
  std::optional<DavError> failure;
  bool ok = run(*command, table, &failure);
  if (failure) setError(error, std::move(*failure));
  // An execution failure still hands out the command; a status failure not.
  if (!ok && command->statusCode() != 0) return nullptr;
  return command;
}

// Each attempt goes through getItemPropertyInternal again, which builds a new body and a new
// command, so nothing from a failed attempt leaks into the next one. Bodies that do not parse are
// only found by callers after this returns.
std::unique_ptr<VQWDCmdPropFind> TDWebDAVConnect::getItemProperty(std::string_view path,
                                                                  const std::vector<std::string>& names,
                                                                  const std::vector<std::string>& namespaces,
                                                                  const HeaderFields& headers, ErrorOut error) {
  return withRetries(kRetryOnTransientOrParse, error, [&](ErrorOut attemptError) {
    return getItemPropertyInternal(path, names, namespaces, headers, attemptError);
  });
}

std::unique_ptr<VQWDCmdPropFind> TDWebDAVConnect::getItemPropertyInternal(std::string_view path,
                                                                          const std::vector<std::string>& names,
                                                                          const std::vector<std::string>& namespaces,
                                                                          const HeaderFields& headers, ErrorOut error) {
  // Depth 0 limits the answer to the item itself. The callers here pass one namespace per name,
  // repeated where two names share it, as getFIleSize does.
  return propfind(path, 0, bodies::namedProperties(names, namespaces), headers, status_tables::namedProperties, error);
}

// Reads a single property as text. nullopt covers a failed request, a body that does not parse, a
// property missing from the answer and one without a value; in the last two cases this method
// leaves `error` alone.
std::optional<std::string> TDWebDAVConnect::getItemProperty(std::string_view path, std::string_view name,
                                                            std::string_view ns, ErrorOut error) {
  std::optional<DavError> failure;
  auto command = getItemProperty(path, {std::string(name)}, {std::string(ns)}, {}, &failure);
  // The command alone proves nothing: after an execution failure it comes back non-null, with no
  // answer in it to parse. The local `failure` makes that case visible even when the caller passed
  // no place for an error.
  if (failure || !command) {
    if (failure) setError(error, std::move(*failure));
    return std::nullopt;
  }
  auto parser = parseReaderBody(command->responseBody, error);
  if (!parser) return std::nullopt;
  std::optional<std::string> answer;
  bool found = false;
  // The first element with the right name wins, compared without regard to case or namespace.
  // `found` is kept apart from `answer` because a matching element may have no value; testing
  // `answer` alone would let a later element of the same name take its place.
  forEachProperty(parser->rootElement(), [&](const VQXMLDomNode& element) {
    if (found || ::strcasecmp(element.elementName().c_str(), std::string(name).c_str()) != 0) return;
    found = true;
    // A resource type is a child element, not text, so the child is turned into a word that
    // IsCollection can look for. A plain file has no such child and gives nullopt.
    if (name == "resourcetype") {
      if (element.findFirstName("collection")) answer = "collection";
    } else {
      answer = element.elementValue();
    }
  });
  return answer;
}

// False means either "not a collection" or "could not be found out"; only `error` tells the two
// apart.
bool TDWebDAVConnect::IsCollection(std::string_view path, ErrorOut error) {
  auto type = getItemProperty(path, "resourcetype", kDavNamespace, error);
  return type && type->find("collection") != std::string::npos;
}

std::unique_ptr<VQWDCmdPropFind> TDWebDAVConnect::getItemProperty(std::string_view path, ErrorOut error) {
  return withRetries(kRetryOnTransientOrParse, error, [&](ErrorOut attemptError) {
    return propfind(path, 0, bodies::allProperties(), {}, status_tables::allProperties, attemptError);
  });
}

// Depth 1 asks for the folder and its direct children in one answer. The X-OV-CHECK-WRITABLE
// header goes out empty, and the verdict is read from a response header of the same name, as
// getFolderListingInternal does.
std::unique_ptr<VQWDCmdPropFind> TDWebDAVConnect::getCollectionProperty(std::string_view path, ErrorOut error) {
  return withRetries(kRetryOnTransientOrParse, error, [&](ErrorOut attemptError) {
    return propfind(path, 1, bodies::listing(), {{"X-OV-CHECK-WRITABLE", ""}}, status_tables::allProperties,
                    attemptError);
  });
}

// Stricter than the other property reads: any failure drops the command, so a caller never
// receives one that came with an error.
std::unique_ptr<VQWDCmdPropFind> TDWebDAVConnect::getCollectionProperty(std::string_view path,
                                                                        const std::vector<std::string>& names,
                                                                        ErrorOut error) {
  return withRetries(kRetryOnTransientOrParse, error, [&](ErrorOut attemptError) {
    std::optional<DavError> failure;
    auto command = propfind(path, 0, bodies::collectionProperties(names), {}, status_tables::collectionProperties,
                            &failure);
    if (failure) {
      setError(attemptError, std::move(*failure));
      // The type is spelled out because both returns of the lambda must deduce to the same one; a
      // bare nullptr would not compile.
      return std::unique_ptr<VQWDCmdPropFind>();
    }
    return command;
  });
}

// Sends the same request as getFolderListing and keeps only the names. It calls the internal
// method rather than getFolderListing so that one round of retries does not run inside another.
std::optional<FileList> TDWebDAVConnect::getFileList(std::string_view path, Writable* writable, ErrorOut error) {
  return withRetries(kRetryOnTransientOrParse, error, [&](ErrorOut attemptError) -> std::optional<FileList> {
    auto listing = getFolderListingInternal(path, writable, attemptError);
    if (!listing) return std::nullopt;
    return std::move(listing->names);
  });
}

std::optional<FolderListing> TDWebDAVConnect::getFolderListing(std::string_view path, ErrorOut error) {
  return withRetries(kRetryOnTransientOrParse, error,
                     [&](ErrorOut attemptError) { return getFolderListingInternal(path, nullptr, attemptError); });
}

// One attempt at a listing, shared by getFileList and getFolderListing, which add the retries.
// `writable` may be null; when given, it is filled before the body is parsed, so it can be set
// although the listing then fails.
std::optional<FolderListing> TDWebDAVConnect::getFolderListingInternal(std::string_view path, Writable* writable,
                                                                       ErrorOut error) {
  std::optional<DavError> failure;
  auto body =
      bodies::namedProperties(WebDavResource::listedPropertyNames(), WebDavResource::listedPropertyNamespaces());
  auto command =
      propfind(path, 1, std::move(body), {{"X-OV-CHECK-WRITABLE", ""}}, status_tables::allProperties, &failure);
  if (failure || !command) {
    if (failure) setError(error, std::move(*failure));
    return std::nullopt;
  }
  if (writable) {
    // The same sense as the item model's write check: "false" means the
    // folder cannot be written.
    auto value = headerValue(command->responseHeader()->fields, "X-OV-CHECK-WRITABLE");
    // Only the exact text "false" marks the folder as read-only. A server that does not know the
    // header sends none back, and the folder then counts as writable.
    writable->writable = !(value && *value == "false");
  }
  const auto urlPath = pathOfURL(command->remoteURL);
  const auto serverRoot = mountUrl();
  return parseFolderListing(command->responseBody, ListedFolder{urlPath, path, serverRoot, publicHost()}, error);
}

// Existence is settled in two steps: the status of the whole answer must pass the `exists` table,
// then at least one propstat inside must report 200. A multistatus answer can be accepted as a
// whole and still carry only 404 entries, which gives false.
bool TDWebDAVConnect::fileExsits(std::string_view path, ErrorOut error) {
  std::optional<DavError> failure;
  auto command = propfind(path, 0, bodies::existence(), {}, status_tables::exists, &failure);
  if (failure || !command) {
    if (failure) setError(error, std::move(*failure));
    return false;
  }
  auto parser = parseReaderBody(command->responseBody, error);
  // The server has already accepted the request, so an unreadable body counts as "exists". The
  // parse error is reported all the same, which means callers must go by the return value and not
  // take an error for absence.
  if (!parser) return true;
  for (const auto* response : parser->rootElement()->findName("response")) {
    for (const auto* propstat : response->findName("propstat")) {
      for (const auto* status : propstat->findName("status")) {
        // The element holds a full status line such as "HTTP/1.1 200 OK", hence the search for the
        // number inside it instead of a comparison.
        if (status->elementValue() && status->elementValue()->find("200") != std::string::npos) return true;
      }
    }
  }
  return false;
}

// The quota travels in a response header, not in the body; displayname is requested only to give
// the PROPFIND something small to ask for, and its value is not read. An empty string stands for
// another kind of server, a failed request or a missing header.
std::string TDWebDAVConnect::getQuotaString(std::string_view path, ErrorOut error) {
  if (!isTamber(path, error)) return {};
  auto command = getItemProperty(path, {"displayname"}, {std::string(kDavNamespace)}, {{"X-OV-GET-QUOTA", ""}}, error);
  // After an execution failure the command exists but may have no response header, so both are
  // tested.
  if (!command || !command->responseHeader()) return {};
  auto quota = headerValue(command->responseHeader()->fields, "X-OV-GET-QUOTA");
  return quota ? *quota : std::string();
}

std::optional<ServerCollectionContainer> TDWebDAVConnect::getServerDefault(std::string_view path, bool isDelivery,
                                                                           ErrorOut error) {
  return withRetries(kRetryOnTransient, error, [&](ErrorOut attemptError) -> std::optional<ServerCollectionContainer> {
    // The null error slot keeps this check quiet: a server that is too old or of another kind
    // gives nullopt with no error from here, meaning "no default known" and not a failure.
    if (!isTamberOfVersion("2.13", nullptr)) return std::nullopt;
    std::optional<DavError> failure;
    auto command = getItemProperty(path, {"displayname"}, {std::string(kDavNamespace)},
                                   {{"X-OV-QUERY-DEFAULT-PROP", isDelivery ? "u" : "w"}}, &failure);
    if (failure || !command) {
      if (failure) setError(attemptError, std::move(*failure));
      return std::nullopt;
    }
    auto parser = parseReaderBody(command->responseBody, attemptError);
    if (!parser) return std::nullopt;
    auto container = ServerCollectionContainer::createFromXml(*parser);
    container.tamberVersion = tamberVersion();
    return container;
  });
}

// One request asks two things: whether the server would take an upload of `reqsize` bytes, and how
// large the item is and who has it locked. Zero is returned for a failure as well as for an empty
// file, so check `error` before trusting it.
std::int64_t TDWebDAVConnect::getFIleSize(std::string_view path, std::int64_t reqsize,
                                          std::optional<LockDiscovery>* lock, ErrorOut error) {
  std::optional<DavError> failure;
  auto command = getItemProperty(path, {"getcontentlength", "lockdiscovery"},
                                 {std::string(kDavNamespace), std::string(kDavNamespace)},
                                 {{"X-OV-QUERY-UPLOAD", fmt::format("{}", reqsize)}}, &failure);
  if (failure || !command) {
    if (failure) setError(error, std::move(*failure));
    return 0;
  }
  // The refusal comes inside an otherwise successful answer, so it has to be turned into an error
  // here, before the body is looked at.
  auto refused = headerValue(command->responseHeader()->fields, "X-OV-QUERY-UPLOAD");
  if (refused && *refused == "false") {
    setError(error, connectError(kErrorInsufficientStorage));
    return 0;
  }
  auto parser = parseReaderBody(command->responseBody, error);
  if (!parser) return 0;
  std::int64_t size = 0;
  // `*lock` is written only if the answer has a lockdiscovery element; otherwise the caller's
  // earlier value stays. A length without text reads as 0.
  forEachProperty(parser->rootElement(), [&](const VQXMLDomNode& element) {
    if (element.elementName() == "getcontentlength") {
      size = std::strtoll(element.elementValue().value_or("0").c_str(), nullptr, 10);
    } else if (element.elementName() == "lockdiscovery" && lock) {
      *lock = LockDiscovery::createFromXmlNode(element);
    }
  });
  return size;
}

std::unique_ptr<VQWDCmdReport> TDWebDAVConnect::getFileVersioning(std::string_view path,
                                                                  const std::vector<std::string>& names,
                                                                  ErrorOut error) {
  auto command = std::make_unique<VQWDCmdReport>(urlOf(path), coninfo_);
  command->setRequestHeader("Depth", "0");
  command->requestBody = bodies::versionTree(names);
  std::optional<DavError> failure;
  bool ok = run(*command, status_tables::report, &failure);
  if (failure) setError(error, std::move(*failure));
  // The same rule as in propfind: a status the table refuses gives null, while a command that
  // never got a status is handed out together with its error.
  return ok || command->statusCode() == 0 ? std::move(command) : nullptr;
}

// Returns the digest as raw bytes, not as hex text, so 32 hex digits arrive as 16 bytes. HEAD
// keeps the file's content off the wire. For a range from 0 to 1023 the header reads
// "bytes=0-1023".
std::optional<std::string> TDWebDAVConnect::getMD5(std::string_view path, std::int64_t from, std::int64_t to,
                                                   ErrorOut error) {
  return withRetries(kRetryOnTransient, error, [&](ErrorOut attemptError) -> std::optional<std::string> {
    if (!isTamber(path, attemptError)) return std::nullopt;
    VQWDCmdHead command(urlOf(path), coninfo_);
    command.setRequestHeader("X-OV-Partial-MD5", fmt::format("bytes={}-{}", from, to));
    if (!run(command, status_tables::digestHead, attemptError)) return std::nullopt;
    auto digest = headerValue(command.responseHeader()->fields, "X-OV-Partial-MD5");
    return digest ? hexStringtoByte(*digest) : std::nullopt;
  });
}

// Two digits make one byte, high half first: "4a" is 4 * 16 + 10 = 74. Text of odd length cannot
// be split into pairs and gives nullopt; empty text gives an empty string.
std::optional<std::string> TDWebDAVConnect::hexStringtoByte(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  }
  return bytes;
}

// Takes a complete URL, unlike the path-based methods, so urlOf is not applied. There is a single
// attempt, and an empty URL is refused before a command is built.
bool TDWebDAVConnect::headMethod(std::string_view url, ErrorOut error) {
  if (url.empty()) {
    setError(error, connectError(kErrorInvalidArgument));
    return false;
  }
  VQWDCmdHead command(std::string(url), coninfo_);
  return run(command, status_tables::head, error);
}

// Also takes a complete URL. A transient failure can send the same form again, so it suits only
// requests that may arrive twice.
std::optional<std::string> TDWebDAVConnect::postMethod(std::string_view url,
                                                       const std::vector<std::pair<std::string, std::string>>& params,
                                                       ErrorOut error) {
  return withRetries(kRetryOnTransient, error, [&](ErrorOut attemptError) -> std::optional<std::string> {
    VQWDCmdPost command(std::string(url), coninfo_);
    command.requestBody = bodies::formFields(params);
    if (!run(command, status_tables::post, attemptError)) return std::nullopt;
    return command.responseBody;
  });
}

}  // namespace quarn::disk
