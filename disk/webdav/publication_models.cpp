/*
 * Translates between publication settings and WebDAV properties. Reading goes from a parsed XML
 * answer through forEachProperty into plain structs, and writing goes from a WebPublicParameter to
 * an ordered list of name and value pairs. Property names live in one list, and their namespace
 * comes from a process-wide value guarded by a mutex.
 */
#include "disk/webdav/publication_models.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/text_helpers.h"
#include "platform/system/environment.h"
#include "disk/webdav/url_extension.h"

namespace quarn::disk {
namespace {

// Guards the string behind namespaceValue, which must be touched only with this lock held. The
// mutex is not recursive, so code holding it must not call tamberNamespace.
std::mutex namespaceMutex;
// A deployment names its server's namespace; tests change it in-process.
std::string& namespaceValue() {
  // The environment is read once, at first use; later changes to the variable have no effect,
  // whereas setTamberNamespace does.
  static std::string value =
      quarn::system::environmentValue("QUARN_DISK_TAMBER_NAMESPACE").value_or("http://tamber.invalid/ns/");
  return value;
}

// The order matters: getNamespaces walks this same list, so entry i there belongs to name i here.
const std::vector<std::string>& publicationPropertyNames() {
  static const std::vector<std::string> names{
      "publicaddress", "publiccomment", "deleteafterdownload", "publicexpire", "publicexpireid",
      "publicfilenotvisible", "publicsubfoldernotvisible", "password", "publictype", "sendmailafterdownload",
      "_updateflg", "foldertype", "publicmode"};
  return names;
}

// An element's text as sent, white space and all.
std::string rawTextOf(const VQXMLDomNode& node) { return node.elementValue().value_or(std::string()); }

// "yyyy-MM-dd HH:mm:ss +hhmm"; none for any other form.
std::optional<std::chrono::system_clock::time_point> parseExpire(const std::string& text) {
  // consumed receives the %n position, which sscanf does not count in its result; eight
  // conversions are therefore a full match.
  int year, month, day, hour, minute, second, consumed = 0;
  char sign = 0, zone[5] = {};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%4[0-9]%n", &year, &month, &day, &hour, &minute, &second,
                  &sign, zone, &consumed) != 8 ||
      static_cast<std::size_t>(consumed) != text.size() || (sign != '+' && sign != '-') || text.size() != 25) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Offset in minutes: "0900" gives 540. With a plus sign 540 * 60 = 32400 seconds are subtracted,
  // so midnight at +0900 becomes 15:00 UTC of the day before.
  int offset = ((zone[0] - '0') * 10 + (zone[1] - '0')) * 60 + (zone[2] - '0') * 10 + (zone[3] - '0');
  return TDCommonUtils::dateFromSeconds(::timegm(&tm) - (sign == '+' ? offset : -offset) * 60L);
}

}  // namespace

// Returns a copy made under the lock, so a later setTamberNamespace cannot change the string a
// caller holds.
std::string tamberNamespace() {
  std::lock_guard lock(namespaceMutex);
  return namespaceValue();
}

// Affects lookups made from now on; namespace lists built earlier keep the old value.
void setTamberNamespace(std::string uri) {
  std::lock_guard lock(namespaceMutex);
  namespaceValue() = std::move(uri);
}

std::vector<std::string> WebPublicParameter::getProperties() { return publicationPropertyNames(); }

// Parallel to getProperties, index by index. The lock is taken anew for each name, so changing the
// namespace during the loop could mix old and new values.
std::vector<std::string> WebPublicParameter::getNamespaces() {
  std::vector<std::string> namespaces;
  for (const auto& name : publicationPropertyNames()) namespaces.push_back(getXmlNamespace(name));
  return namespaces;
}

// The password property belongs to the Slide namespace; the other names use the configurable one.
std::string WebPublicParameter::getXmlNamespace(std::string_view property) {
  return property == "password" ? std::string(kSlideNamespace) : tamberNamespace();
}

// Fills only the address, expiry, folder type and delivery mode. Elements with other names are
// ignored, and fields without an element keep their defaults.
WebPublicParameter WebPublicParameter::createFromXML(const VQXMLDomParser& parser) {
  WebPublicParameter parameter;
  forEachProperty(parser.rootElement(), [&](const VQXMLDomNode& element) {
    const auto& name = element.elementName();
    if (name == "publicaddress") {
      parameter.publicAddress = rawTextOf(element);
    } else if (name == "publicexpire") {
      parameter.expire = parseExpire(rawTextOf(element));
      // The flag follows the parse result, so an expiry in an unexpected form reads as no expiry.
      parameter.isExpire = parameter.expire.has_value();
    } else if (name == "foldertype") {
      parameter.foldertype = rawTextOf(element);
    } else if (name == "publicmode") {
      parameter.isWebDelivery = equalIgnoringASCIICase(rawTextOf(element), "upload");
    }
  });
  return parameter;
}

// Builds the list of properties to send, leaving out settings that are empty or off. The order of
// the pairs is fixed by the order of the tests here.
PropertyUpdates WebPublicParameter::publicationProperties(bool isDelivery) const {
  PropertyUpdates props;
  if (!publicAddress.empty()) {
    // The address travels together with its update flag; with an empty address neither is sent.
    props.emplace_back("publicaddress_updateflg", "1");
    props.emplace_back("publicaddress", publicAddress);
  }
  // Both the flag and a date are needed. Only the day is kept, with the time set to zero, so an
  // expiry that was read with a time of day does not go back unchanged.
  if (isExpire && expire) props.emplace_back("publicexpire", TDCommonUtils::getTodayZeroTimeString(*expire));
  if (downloadCount > 0) props.emplace_back("deleteafterdownload", fmt::format("{}", downloadCount));
  if (!password.empty()) props.emplace_back("password", password);
  if (afterSendMail) props.emplace_back("sendmailafterdownload", "1");
  if (!comment.empty()) props.emplace_back("publiccomment", comment);
  if (publicMmailAuth) {
    props.emplace_back("public_mailauth", "1");
    // Anonymous mail authentication and the address list exclude each other: with the anonymous
    // flag set, stored addresses are not sent.
    if (publicMmailAuthAnonymous) {
      props.emplace_back("public_mailauth_anonymous", "1");
    } else {
      for (std::size_t i = 0; i < mailAuthMailAddressList.size(); ++i) {
        // Addresses are numbered from 0, so two of them give the suffixes _set_0 and _set_1.
        props.emplace_back(fmt::format("public_mailauth_mailaddress_set_{}", i), mailAuthMailAddressList[i]);
      }
    }
  }
  // A delivery folder sends its mode and, if wanted, the hidden-files flag, and the subfolder
  // setting is then ignored. Otherwise an explicit "0" is sent when subfolders are to be visible,
  // and nothing when they are hidden.
  if (isDelivery) {
    props.emplace_back("publicmode", "upload");
    if (uploadFileNotVisible) props.emplace_back("publicfilenotvisible", "1");
  } else if (!subFolderNotVisible) {
    props.emplace_back("publicsubfoldernotvisible", "0");
  }
  return props;
}

// Reads the server's defaults and limits for publications. Properties absent from the answer leave
// the struct's initial values in place.
ServerCollectionContainer ServerCollectionContainer::createFromXml(const VQXMLDomParser& parser) {
  ServerCollectionContainer c;
  // Pairs a property name with the bool member it sets, so a new plain flag needs just a new table
  // row.
  struct Flag {
    std::string_view property;
    bool ServerCollectionContainer::*field;
  };
  static constexpr Flag flags[] = {
      {"system_default_deleteafterdownloadflg", &ServerCollectionContainer::defaultDownloadCountFlg},
      {"system_default_webpubexpireflg", &ServerCollectionContainer::defaultWebpubExpireFlg},
      {"system_default_usewebpubpassword", &ServerCollectionContainer::defaultWebpubPasswordFlg},
      {"system_default_sendmailafterdownload", &ServerCollectionContainer::defaultSendMailAfterDownload},
      {"system_deleteafterdownload", &ServerCollectionContainer::collectionDownloadCountFlg},
      {"system_publicexpire", &ServerCollectionContainer::collectionPublicExpire},
      {"system_usewebpubpassword", &ServerCollectionContainer::collectionWebPubPassword},
      {"system_webpubpassword_hidden", &ServerCollectionContainer::hideWebPubPassword},
      {"system_sendmailafterdownload", &ServerCollectionContainer::collectionSendMailAfterDownload},
      {"system_webpubsubfoldernotvisible", &ServerCollectionContainer::collectionWebPubSubFolNotVisibile},
      {"system_default_deliveryfilenotvisible", &ServerCollectionContainer::defaultDeliveryFileNotVisible},
      {"system_deliveryfilenotvisible", &ServerCollectionContainer::collectionDeliveryFileNotVisible},
      {"system_default_public_mailauth_webpub_use", &ServerCollectionContainer::defaultPublicMailauthWebpubUse},
      {"system_default_public_mailauth_webpub_onymous", &ServerCollectionContainer::defaultPublicMailauthWebpubOnymous},
  };
  forEachProperty(parser.rootElement(), [&](const VQXMLDomNode& element) {
    const auto& name = element.elementName();
    auto text = rawTextOf(element);
    for (const auto& flag : flags) {
      // Only the exact text "1" means true. The text is not trimmed, so "1" with white space
      // around it reads as false.
      if (name == flag.property) c.*flag.field = text == "1";
    }
    if (name == "system_default_deleteafterdownload") {
      // atoi gives 0 for text that does not start with a number, so an empty element reads as a
      // count of 0.
      c.defaultDownloadCount = std::atoi(text.c_str());
    } else if (name == "system_default_webpubexpiredays") {
      // The day counts stay text exactly as sent, without a check that they are numbers.
      c.defaultWebpubExpire = text;
    } else if (name == "system_webpubexpiredays") {
      c.collectionPublicExpireDay = text;
    } else if (name == "system_default_webpubsubfoldernotvisible") {
      // The one inverted flag: "1" means subfolders are visible by default.
      c.defaultWebPubSubFolNotVisible = text != "1";
    }
  });
  return c;
}

}  // namespace quarn::disk
