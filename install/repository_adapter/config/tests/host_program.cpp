// A host that knows only the installed headers: it fills a configuration
// record and reads it back.
#include <install/repository_adapter/config/RepoAdapterConfiguration.h>

#include <iostream>

// The package passes on the C++17 that its headers need, also to a host that
// asks for no standard.
static_assert(__cplusplus >= 201703L, "the host must be built as C++17");

namespace {

bool check(bool ok, const char* what) {
    if (!ok) std::cerr << "host: " << what << " failed\n";
    return ok;
}

}  // namespace

int main() {
    using install::repository_adapter::config::RepoAdapterConfiguration;
    RepoAdapterConfiguration config;
    bool ok = check(config.getPlatforms().at(0) == u"linux64", "default platforms");
    config.setReleaseFamily(u"R2026b");
    config.setQvClientSignature(install::repository_adapter::config::ProductInstaller);
    ok &= check(config.getReleaseFamily() == u"R2026b", "release family");
    ok &= check(config.getQvClientSignature().size() == 36, "client signature");
    const RepoAdapterConfiguration copy = config;
    ok &= check(copy.getQvClientSignature() == config.getQvClientSignature(), "copy");
    return ok ? 0 : 1;
}
