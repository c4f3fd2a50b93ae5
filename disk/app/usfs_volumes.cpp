#include <cstdio>

#include "disk/app/volume_port.h"

namespace quarn::disk {
namespace {

// Until the volume delegate is bound, a mount reports itself failed and gone.
class NoVolumes : public VolumeFactory {
public:
  std::shared_ptr<Volume> mount(std::shared_ptr<TDWebDAVConnect>, std::weak_ptr<VolumeReports> owner,
                                const std::string&, const std::string& volumeName,
                                const std::vector<std::string>&) override {
    std::fprintf(stderr, "tamberdisk: this build cannot serve volumes\n");
    if (auto reports = owner.lock()) {
      reports->umount(volumeName);
      reports->didumount(volumeName);
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<VolumeFactory> defaultVolumeFactory() { return std::make_shared<NoVolumes>(); }

}  // namespace quarn::disk
