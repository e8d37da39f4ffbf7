// A plugin built for the tests: it implements both registration interfaces
// in a shared object of its own and records when its objects are destroyed.
#include "registration/utility/Command.h"
#include "registration/utility/ProductRegistrationService.h"

namespace {

using registration::utility::Command;
using registration::utility::ProductRegistrationService;

class PluginCommand : public Command {
  public:
    explicit PluginCommand(bool* destroyed) : destroyed_(destroyed) {}
    ~PluginCommand() override { *destroyed_ = true; }
    bool execute() override { return true; }
    bool undo() override { return false; }

  private:
    bool* destroyed_;
};

class PluginService : public ProductRegistrationService {
  public:
    explicit PluginService(bool* destroyed) : destroyed_(destroyed) {}
    ~PluginService() override { *destroyed_ = true; }
    bool registerProduct() override { return true; }
    bool unregisterProduct() override { return false; }

  private:
    bool* destroyed_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Command* qvCreateCommand(bool* destroyed) {
    return new PluginCommand(destroyed);
}

extern "C" __attribute__((visibility("default"))) ProductRegistrationService* qvCreateService(
    bool* destroyed) {
    return new PluginService(destroyed);
}
