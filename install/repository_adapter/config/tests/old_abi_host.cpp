// A host built with the old std::string ABI, in which the record has another
// layout. It uses only members whose names hold no string type, so nothing
// but the record's own tag keeps it from linking and corrupting memory.
#include <install/repository_adapter/config/RepoAdapterConfiguration.h>

#include <memory>

static_assert(!_GLIBCXX_USE_CXX11_ABI, "the host must be built with the old string ABI");

int main() {
    using namespace install::repository_adapter::config;
    auto config = std::make_unique<RepoAdapterConfiguration>();
    config->setUpdateNo(7);
    config->setIsQuorvanceProductInstaller(true);
    config->setQvApplicationName(UpdateInstaller);
    const RepoAdapterConfiguration copy = *config;
    config.reset();
    const bool ok = copy.getUpdateNo() == 7 && copy.getEntitlementID() == 0 &&
                    copy.getIsQuorvanceProductInstaller() &&
                    copy.getQvApplicationName() == UpdateInstaller;
    return ok ? 0 : 1;
}
