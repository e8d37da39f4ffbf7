// A host that knows only the installed headers: it builds an Options, reads
// it, sees a refused map, and implements an interface of the library.
#include <registration/utility/Command.h>
#include <registration/utility/Options.h>

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

// The package passes on the C++17 that its headers need, also to a host that
// asks for no standard.
static_assert(__cplusplus >= 201703L, "the host must be built as C++17");

namespace {

class HostCommand : public registration::utility::Command {
  public:
    bool execute() override { return true; }
    bool undo() override { return true; }
};

bool check(bool ok, const char* what) {
    if (!ok) std::cerr << "host: " << what << " failed\n";
    return ok;
}

}  // namespace

int main() {
    const std::map<std::string, std::string> settings = {
        {"setfileassoc", "FALSE"}, {"sessionkey", "k1"}, {"symlink", ""}};
    const registration::utility::Options options(settings);
    bool ok = check(!options.getSetFileAssoc(), "getSetFileAssoc");
    ok &= check(options.getInstallMode(), "getInstallMode");
    ok &= check(options.getSessionKey() == u"k1", "getSessionKey");
    ok &= check(!options.getZELTRARoot().empty(), "getZELTRARoot");
    try {
        const std::map<std::string, std::string> bad = {{"install", "yes"}};
        const registration::utility::Options refused(bad);
        ok = check(false, "refusing a bad value");
    } catch (const std::invalid_argument& error) {
        ok &= check(std::string(error.what()) == "Invalid value for the key -install", "message");
    }
    registration::utility::Command* command = new HostCommand;
    ok &= check(command->execute(), "execute");
    delete command;
    return ok ? 0 : 1;
}
