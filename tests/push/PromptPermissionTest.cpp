// Asking for notification permission: what each authorization state does, with and without the
// custom prompt asked for by the remote configuration.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NorviaVaask/CustomNotificationView.h"
#include "push/prompt/PromptFixture.h"

namespace norvia::test {
namespace {

using platform::notifications::AuthorizationStatus;
using platform::notifications::UserNotificationCenter;
using platform::ui::ModalPresentationStyle;
using platform::ui::PresentationRecord;
using platform::ui::ViewController;

struct PermissionCase {
    const char* name;
    AuthorizationStatus status;
    bool customPrompt;
    int registrations;
    bool screenShown;
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class PermissionTest : public PromptFixture, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionTest, ActsOnlyWhileUndecided) {
    const PermissionCase& c = GetParam();
    UserNotificationCenter::current().setAuthorizationStatus(c.status);
    NorviaState::setShouldPresentCustomPromt(c.customPrompt);

    NorviaVaask::askForNotificationPermissionWith(root_);
    settle();

    EXPECT_EQ(registrations(), c.registrations);
    const auto records = ViewController::presentationRecords();
    if (!c.screenShown) {
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(root_->presentedViewController(), nullptr);
        return;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, PresentationRecord::Kind::present);
    EXPECT_EQ(records[0].presenter.lock(), root_);
    EXPECT_EQ(records[0].style, ModalPresentationStyle::overFullScreen);
    EXPECT_FALSE(records[0].animated);
    auto screen = std::dynamic_pointer_cast<NorviaVaaskCustomNotificationView>(root_->presentedViewController());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->modalPresentationStyle(), ModalPresentationStyle::overFullScreen);
    // The host's screen stays below: an over-full-screen page is transparent.
    EXPECT_EQ(root_->appearanceState(), platform::ui::AppearanceState::appeared);
}

INSTANTIATE_TEST_SUITE_P(
    States, PermissionTest,
    ::testing::Values(PermissionCase{"undecided_native", AuthorizationStatus::notDetermined, false, 1, false},
                      PermissionCase{"undecided_custom", AuthorizationStatus::notDetermined, true, 0, true},
                      PermissionCase{"authorized_native", AuthorizationStatus::authorized, false, 0, false},
                      PermissionCase{"authorized_custom", AuthorizationStatus::authorized, true, 0, false},
                      PermissionCase{"denied_native", AuthorizationStatus::denied, false, 0, false},
                      PermissionCase{"denied_custom", AuthorizationStatus::denied, true, 0, false},
                      PermissionCase{"provisional_native", AuthorizationStatus::provisional, false, 0, false},
                      PermissionCase{"provisional_custom", AuthorizationStatus::provisional, true, 0, false}),
    [](const ::testing::TestParamInfo<PermissionCase>& info) { return std::string(info.param.name); });

class PermissionQueueTest : public PromptFixture {
protected:
    // The center's completions have run; the main queue has not been serviced since.
    static void centerOnly() {
        CompletionWaiter<int> done;
        UserNotificationCenter::current().getDeliveredNotifications(
            [h = done.handle()](std::vector<platform::notifications::Notification>) { h.record(0); });
        ASSERT_TRUE(done.wait());
    }
};

// The registration and the presentation are queued to the main queue, never done on the center's.
TEST_F(PermissionQueueTest, RegistrationAndScreenWaitForTheMainQueue) {
    NorviaVaask::askForNotificationPermissionWith(root_);
    centerOnly();
    EXPECT_EQ(registrations(), 0);
    platform::dispatch::RunLoop::main().drain();
    EXPECT_EQ(registrations(), 1);

    NorviaState::setShouldPresentCustomPromt(true);
    NorviaVaask::askForNotificationPermissionWith(root_);
    centerOnly();
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    platform::dispatch::RunLoop::main().drain();
    EXPECT_NE(std::dynamic_pointer_cast<NorviaVaaskCustomNotificationView>(root_->presentedViewController()), nullptr);
    EXPECT_EQ(registrations(), 1);
}

// A controller the host let go of before the main queue ran (or none at all) gets no screen, and the
// app is not registered in its place.
TEST_F(PermissionQueueTest, GoneControllerGetsNoScreen) {
    NorviaState::setShouldPresentCustomPromt(true);
    auto transient = std::make_shared<ViewController>();
    NorviaVaask::askForNotificationPermissionWith(transient);
    NorviaVaask::askForNotificationPermissionWith(nullptr);
    centerOnly();
    transient.reset();
    platform::dispatch::RunLoop::main().drain();
    EXPECT_TRUE(ViewController::presentationRecords().empty());
    EXPECT_EQ(registrations(), 0);
}

}  // namespace
}  // namespace norvia::test
