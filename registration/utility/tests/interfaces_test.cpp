/*
 * Loads a shared object and uses both registration interfaces across that boundary, through base
 * pointers alone. Each test fetches a C factory by name, passes it the address of a local flag and
 * expects the flag to be set once the object is deleted. That deletion must come before TearDown
 * closes the library, which holds the destructor's code.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "registration/utility/Command.h"
#include "registration/utility/ProductRegistrationService.h"

namespace {

using registration::utility::Command;
using registration::utility::ProductRegistrationService;

// The plugin, loaded as a host loads an implementation it does not know.
class Plugin : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(QV_REGISTRATION_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
    }

    template <typename Factory>
    Factory factory(const char* name) {
        // The symbol has C linkage and carries no types, so the compiler cannot check Factory
        // against the plugin: both signatures must be changed together.
        return reinterpret_cast<Factory>(dlsym(handle_, name));
    }

    void* handle_ = nullptr;
};

TEST_F(Plugin, CommandIsDeletedThroughTheInterfaceAndItsDestructorRuns) {
    const auto create = factory<Command* (*)(bool*)>("qvCreateCommand");
    ASSERT_NE(create, nullptr) << dlerror();
    bool destroyed = false;
    Command* command = create(&destroyed);
    EXPECT_TRUE(command->execute());
    EXPECT_FALSE(command->undo());
    EXPECT_NE(dynamic_cast<Command*>(command), nullptr);
    EXPECT_NE(typeid(*command), typeid(Command));
    delete command;
    EXPECT_TRUE(destroyed);
}

TEST_F(Plugin, ServiceIsDeletedThroughTheInterfaceAndItsDestructorRuns) {
    const auto create = factory<ProductRegistrationService* (*)(bool*)>("qvCreateService");
    ASSERT_NE(create, nullptr) << dlerror();
    bool destroyed = false;
    std::unique_ptr<ProductRegistrationService> service(create(&destroyed));
    EXPECT_TRUE(service->registerProduct());
    EXPECT_FALSE(service->unregisterProduct());
    service.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
