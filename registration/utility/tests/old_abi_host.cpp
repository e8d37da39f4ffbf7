// A host built with the old std::string ABI. The registration interfaces hold
// no strings and take none, so it implements both of them, as any host may.
#include <registration/utility/Command.h>
#include <registration/utility/ProductRegistrationService.h>

#include <iostream>
#include <memory>

static_assert(!_GLIBCXX_USE_CXX11_ABI, "the host must be built with the old string ABI");

namespace {

using registration::utility::Command;
using registration::utility::ProductRegistrationService;

// Counts the destructors of the host's own classes that ran.
int destroyed = 0;

class HostCommand : public Command {
  public:
    ~HostCommand() override { ++destroyed; }
    bool execute() override { return true; }
    bool undo() override { return false; }
};

class HostService : public ProductRegistrationService {
  public:
    ~HostService() override { ++destroyed; }
    bool registerProduct() override { return true; }
    bool unregisterProduct() override { return false; }
};

bool check(bool ok, const char* what) {
    if (!ok) std::cerr << "host: " << what << " failed\n";
    return ok;
}

}  // namespace

int main() {
    std::unique_ptr<Command> command = std::make_unique<HostCommand>();
    std::unique_ptr<ProductRegistrationService> service = std::make_unique<HostService>();
    bool ok = check(command->execute() && !command->undo(), "command");
    ok &= check(service->registerProduct() && !service->unregisterProduct(), "service");
    ok &= check(dynamic_cast<HostCommand*>(command.get()) != nullptr, "dynamic_cast");
    command.reset();
    service.reset();
    ok &= check(destroyed == 2, "destruction through the interfaces");
    return ok ? 0 : 1;
}
