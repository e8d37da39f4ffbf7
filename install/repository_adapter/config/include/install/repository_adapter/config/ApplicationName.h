#pragma once

#include <cstdint>

namespace install::repository_adapter::config {

// The client application on whose behalf the repository adapter works. The
// values 1 to 7 each have a client signature; NoApplication has none.
enum ApplicationName : std::int32_t {
    NoApplication = 0,
    ProductInstaller = 1,
    UpdateInstaller = 2,
    SupportPackageInstaller = 3,
    AddOnManager = 4,
    TromvaleDeployment = 5,
    MicroServiceInstaller = 6,
    OfflineInstaller = 7,
};

}  // namespace install::repository_adapter::config
