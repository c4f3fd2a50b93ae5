// The calls on names and attributes of the newer generation: each hands its
// arguments unchanged to one volume operation with a builder that wraps the
// payload into the call's result class.

#include "fsmodule/adapters/golden_gate_volume.h"
#include "fsmodule/adapters/result_builders.h"

namespace quarn::fsmodule::adapters {

using namespace fskit;

void GoldenGateVolume::lookupItem(FSFileName name, FSItemRef directory, FSContext context,
                                  FSResultHandler<FSLookupItemResult> reply) {
  // The name in the reply is the one the volume reports, which need not be spelled like the name
  // asked for.
  auto builder = handlerResult<FSLookupItemResult, Volume::LookupPayload>([](Volume::LookupPayload p) {
    return FSLookupItemResult::make(std::move(p.found), std::move(p.itemName), std::move(p.itemAttributes));
  });
  answer<FSLookupItemResult>(context, "lookupItem(named:in:context:)",
                             volume->lookupItem(std::move(name), std::move(directory), std::move(builder)),
                             std::move(reply));
}

void GoldenGateVolume::createItem(FSFileName name, FSItemType type, FSItemRef directory,
                                  std::shared_ptr<FSItemSetAttributesRequest> attributes, FSContext context,
                                  FSResultHandler<FSCreateItemResult> reply) {
  // One payload describes both the new item and the directory it was put in, so the single reply
  // carries the attributes of each. Free space is left at its default value, as in the other
  // changing calls here.
  auto builder = handlerResult<FSCreateItemResult, Volume::CreateItemPayload>([](Volume::CreateItemPayload p) {
    return FSCreateItemResult::make(std::move(p.newItem), std::move(p.newItemName), std::move(p.newItemAttributes),
                                    std::move(p.directoryAttributes), FSFreeSpace());
  });
  // The volume gets a reference to the attribute request, so its shared pointer is handed to
  // answer too. It is copied because a move in the same argument list could take effect before the
  // dereference.
  answer<FSCreateItemResult>(
      context, "createItem(named:type:in:attributes:context:)",
      volume->createItem(std::move(name), type, std::move(directory), *attributes, std::move(builder)),
      std::move(reply), attributes);
}

// The link's own name and its contents have the same type, so swapping them would still compile.
// The volume takes the name first and the contents after the attributes.
void GoldenGateVolume::createSymbolicLink(FSFileName name, FSItemRef directory,
                                          std::shared_ptr<FSItemSetAttributesRequest> attributes,
                                          FSFileName contents, FSContext context,
                                          FSResultHandler<FSCreateSymlinkResult> reply) {
  auto builder =
      handlerResult<FSCreateSymlinkResult, Volume::CreateSymbolicLinkPayload>([](Volume::CreateSymbolicLinkPayload p) {
        return FSCreateSymlinkResult::make(std::move(p.newItem), std::move(p.newItemName),
                                           std::move(p.newItemAttributes), std::move(p.directoryAttributes),
                                           FSFreeSpace());
      });
  // The attribute request is handled as in createItem: dereferenced for the volume, and its owner
  // passed along to answer.
  answer<FSCreateSymlinkResult>(context, "createSymbolicLink(named:in:attributes:linkContents:context:)",
                                volume->createSymbolicLink(std::move(name), std::move(directory), *attributes,
                                                           std::move(contents), std::move(builder)),
                                std::move(reply), attributes);
}

// The item and the directory are both FSItemRef: the first is what gets another name, the second
// is where that name is placed. The compiler would not notice an exchange.
void GoldenGateVolume::createLink(FSItemRef item, FSFileName name, FSItemRef directory, FSContext context,
                                  FSResultHandler<FSCreateLinkResult> reply) {
  // The link's name and attributes come from the volume's payload, together with those of the
  // directory that changed.
  auto builder = handlerResult<FSCreateLinkResult, Volume::CreateLinkPayload>([](Volume::CreateLinkPayload p) {
    return FSCreateLinkResult::make(std::move(p.linkName), std::move(p.linkAttributes),
                                    std::move(p.directoryAttributes), FSFreeSpace());
  });
  answer<FSCreateLinkResult>(
      context, "createLink(to:named:in:context:)",
      volume->createLink(std::move(item), std::move(name), std::move(directory), std::move(builder)), std::move(reply));
}

// The host gives both the item and its name in the directory. Both are passed on, and no check is
// made here that they belong together.
void GoldenGateVolume::removeItem(FSItemRef item, FSFileName name, FSItemRef directory, FSContext context,
                                  FSResultHandler<FSRemoveItemResult> reply) {
  // Reports the attributes of the removed item as well as the directory's, since an item with
  // several links can live on under another name.
  auto builder = handlerResult<FSRemoveItemResult, Volume::RemoveItemPayload>([](Volume::RemoveItemPayload p) {
    return FSRemoveItemResult::make(std::move(p.itemAttributes), std::move(p.directoryAttributes), FSFreeSpace());
  });
  answer<FSRemoveItemResult>(
      context, "removeItem(_:named:from:context:)",
      volume->removeItem(std::move(item), std::move(name), std::move(directory), std::move(builder)), std::move(reply));
}

// Three item references and two names are easy to mix up without a compile error. The source
// directory comes before the old name, while the destination directory follows the new name.
// overItem is passed on as received, without a check.
void GoldenGateVolume::renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName,
                                  FSFileName newName, FSItemRef destinationDirectory, FSItemRef overItem,
                                  FSContext context, FSResultHandler<FSRenameItemResult> reply) {
  // Up to four items are described in one reply, in this order: the renamed item, the source
  // directory, the destination directory and the item replaced. The name is taken from the
  // payload, not from the argument.
  auto builder = handlerResult<FSRenameItemResult, Volume::RenameItemPayload>([](Volume::RenameItemPayload p) {
    return FSRenameItemResult::make(std::move(p.newName), std::move(p.renamedItemAttributes),
                                    std::move(p.sourceDirectoryAttributes), std::move(p.destinationDirectoryAttributes),
                                    std::move(p.overItemAttributes), FSFreeSpace());
  });
  answer<FSRenameItemResult>(context, "renameItem(_:inDirectory:named:to:inDirectory:overItem:context:)",
                             volume->renameItem(std::move(item), std::move(sourceDirectory), std::move(sourceName),
                                                std::move(newName), std::move(destinationDirectory),
                                                std::move(overItem), std::move(builder)),
                             std::move(reply));
}

void GoldenGateVolume::getAttributes(FSItemGetAttributesRequest desired, FSItemRef item, FSContext context,
                                     FSResultHandler<FSGetAttributesResult> reply) {
  auto builder = handlerResult<FSGetAttributesResult, FSItemAttributes>(
      [](FSItemAttributes attributes) { return FSGetAttributesResult::make(std::move(attributes)); });
  // Only the set of wanted attributes is taken from the request, and the request is a value of
  // this call, so nothing has to be kept alive for the volume.
  answer<FSGetAttributesResult>(context, "attributes(_:of:context:)",
                                volume->attributes(desired.wantedAttributes, std::move(item), std::move(builder)),
                                std::move(reply));
}

void GoldenGateVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, FSItemRef item,
                                     FSContext context, FSResultHandler<FSSetAttributesResult> reply) {
  // The reply holds the attributes the volume returns after the change, not an echo of the
  // request, so the host sees what was really applied.
  auto builder = handlerResult<FSSetAttributesResult, FSItemAttributes>(
      [](FSItemAttributes attributes) { return FSSetAttributesResult::make(std::move(attributes), FSFreeSpace()); });
  // The request goes to the volume by reference, so its shared pointer accompanies the call as in
  // createItem.
  answer<FSSetAttributesResult>(context, "setAttributes(_:on:context:)",
                                volume->setAttributes(*request, std::move(item), std::move(builder)), std::move(reply),
                                request);
}

// The entries themselves travel through the packer, which the volume fills while it runs; the
// reply carries only the verifier. The cookie and the verifier are passed on unexamined, so
// judging whether a continued listing is still valid is left to the volume.
void GoldenGateVolume::enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                                          std::optional<FSItemGetAttributesRequest> attributes,
                                          std::shared_ptr<FSDirectoryEntryPacker> packer, FSContext context,
                                          FSResultHandler<FSEnumerateDirectoryResult> reply) {
  // The verifier's result carries no attributes, so none are asked of it.
  auto builder = ResultBuilder<FSDirectoryVerifier, std::shared_ptr<FSEnumerateDirectoryResult>>(
      FSItemAttribute(), [](FSDirectoryVerifier payload) -> std::optional<std::shared_ptr<FSEnumerateDirectoryResult>> {
        auto result = FSEnumerateDirectoryResult::make(payload);
        // The host's initializer may give no object. That becomes an empty optional, so the
        // builder reports "no result" instead of a present but null pointer.
        if (!result) return std::nullopt;
        return result;
      });
  // Without an attribute request the wanted set is empty, so the volume is asked for no attributes
  // with the entries.
  const FSItemAttribute wanted = attributes ? attributes->wantedAttributes : FSItemAttribute();
  // The packer is passed by reference and must outlive the listing, which is why its owner is
  // given to answer as well, again as a copy.
  answer<FSEnumerateDirectoryResult>(
      context, "enumerateDirectory(_:startingAt:verifier:attributes:packer:context:)",
      volume->enumerateDirectory(std::move(directory), cookie, verifier, wanted, *packer, std::move(builder)),
      std::move(reply), packer);
}

void GoldenGateVolume::readSymbolicLink(FSItemRef item, FSContext context, FSResultHandler<FSReadSymlinkResult> reply) {
  // The link's contents and its attributes come from the same payload, so the host needs no second
  // call for the latter.
  auto builder = handlerResult<FSReadSymlinkResult, Volume::SymbolicLinkPayload>([](Volume::SymbolicLinkPayload p) {
    return FSReadSymlinkResult::make(std::move(p.contents), std::move(p.symlinkAttributes));
  });
  answer<FSReadSymlinkResult>(context, "readSymbolicLink(_:context:)",
                              volume->readSymbolicLink(std::move(item), std::move(builder)), std::move(reply));
}

void GoldenGateVolume::checkAccess(FSItemRef item, FSAccessMask access, FSContext context,
                                   FSResultHandler<FSCheckAccessResult> reply) {
  // A denied access is a successful reply holding false, not an error; the error path is left for
  // a check that could not be made.
  auto builder = handlerResult<FSCheckAccessResult, bool>([](bool allowed) { return FSCheckAccessResult::make(allowed); });
  answer<FSCheckAccessResult>(context, "checkAccess(to:requestedAccess:context:)",
                              volume->checkAccess(std::move(item), access, std::move(builder)), std::move(reply));
}

}  // namespace quarn::fsmodule::adapters
