// The web view: what it was asked to load, the scripts and handlers of its content controller,
// script messages delivered on the main queue with their frame, and weakly held delegates.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/WebView.h"

using namespace norvia::platform;
using namespace norvia::platform::web;
using nlohmann::json;

namespace {

// Copies what a message carried, so a test can check it after delivery has ended. The view pointer
// serves for comparing identity and should not be dereferenced.
struct Received {
    std::string name;
    json body;
    bool isMainFrame = false;
    bool onMainThread = false;
    const WebView* webView = nullptr;  // not held: the view holds this record's handler
};

// Notes each message together with the thread it arrived on, and can unregister itself from inside
// the callback under the name in removeSelfAs, which is empty by default.
struct Recorder : ScriptMessageHandler {
    void userContentController(UserContentController& controller, const ScriptMessage& message) override {
        got.push_back({message.name, message.body, message.frameInfo.isMainFrame, dispatch::isMainThread(),
                       message.webView.lock().get()});
        // After this call the controller may have dropped its last reference. The increment below
        // still reads a member, which works only because the delivery holds the handler until the
        // callback returns.
        if (removeSelfAs) controller.removeScriptMessageHandler(*removeSelfAs);
        // Still alive here although the controller may no longer hold it: delivery keeps it for the call.
        ++*calls;
    }
    // Shared so that a test can keep the counter and read it after the recorder itself is
    // destroyed.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::vector<Received> got;
    std::optional<std::string> removeSelfAs;
};

// One object takes both delegate roles, so releasing it once clears both of the view's weak
// references.
struct Delegates : NavigationDelegate, UIDelegate {
    void webViewDidFinishNavigation(WebView&) override { ++finished; }
    void webViewDidClose(WebView&) override { ++closed; }
    int finished = 0;
    int closed = 0;
};

// Runs what is queued for the main queue. Messages and delegate calls wait there until a test
// calls this, which lets tests look at the state before delivery; several also call it last so
// that queued work doesn't run into the next test.
void pump() { dispatch::RunLoop::main().drain(); }

TEST(WebView, RecordsEachLoadVerbatimWithItsBaseURLOrRequest) {
    auto view = std::make_shared<WebView>(ui::Rect(0, 0, 0.1, 0.1));
    EXPECT_EQ(view->lastLoad(), nullptr);
    EXPECT_EQ(view->className(), "WKWebView");

    // The text goes in untouched: backslashes, a NUL and bytes that are not UTF-8 included.
    static constexpr char oddText[] = "<p>a\\b\0c\xff</p>";
    // sizeof counts the terminating NUL, hence the minus one. Building the string with a length
    // keeps the NUL in the middle, where a plain C string would end after "<p>a\b".
    const std::string odd(oddText, sizeof oddText - 1);
    struct Case {
        std::string html;
        std::optional<URL> baseURL;
    };
    const Case cases[] = {
        {"<!DOCTYPE html>\n<html lang=\"en\"></html>", std::nullopt},
        {"", std::nullopt},
        {odd, URL::make("https://cdn.example/pages/")},
    };
    for (const auto& c : cases) view->loadHTMLString(c.html, c.baseURL);
    URLRequest request(*URL::make("https://shop.example/item?id=7"), 12);
    // Stored as "X-Test" and read back below as "x-test": header names are matched without regard
    // to case.
    request.setValue("yes", "X-Test");
    view->load(request);

    // Three HTML loads and one request share a single list in call order, so the request is the
    // fourth entry and also the last load.
    ASSERT_EQ(view->loads().size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& load = view->loads()[i];
        EXPECT_EQ(load.kind, WebView::LoadRecord::Kind::htmlString);
        EXPECT_EQ(load.html, cases[i].html) << i;
        EXPECT_EQ(load.baseURL.has_value(), cases[i].baseURL.has_value()) << i;
        if (load.baseURL) {
            EXPECT_EQ(load.baseURL->absoluteString(), "https://cdn.example/pages/");
        }
        // An HTML load carries no request, so the kind and the filled fields agree.
        EXPECT_FALSE(load.request);
    }
    // Thirteen bytes: three for the opening tag, six for a, the backslash, b, the NUL, c and 0xff,
    // and four for the closing tag. A load that stopped at the NUL would be shorter.
    EXPECT_EQ(view->loads()[2].html.size(), 13u);
    const auto* last = view->lastLoad();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->kind, WebView::LoadRecord::Kind::request);
    ASSERT_TRUE(last->request);
    EXPECT_EQ(last->request->url.absoluteString(), "https://shop.example/item?id=7");
    EXPECT_EQ(last->request->value("x-test"), "yes");
    EXPECT_EQ(last->request->timeoutInterval, 12);
    pump();
}

// Covers what the view shares with the configuration it is given, what it creates when parts are
// missing, and how its scroll view follows its size.
TEST(WebView, ConfigurationIsSharedWithTheViewAndTheScrollViewFillsIt) {
    WebViewConfiguration configuration;
    EXPECT_TRUE(configuration.preferences->javaScriptEnabled);
    EXPECT_FALSE(configuration.preferences->javaScriptCanOpenWindowsAutomatically);
    configuration.preferences->javaScriptCanOpenWindowsAutomatically = true;

    auto view = std::make_shared<WebView>(ui::Rect(0, 0, 390, 844), configuration);
    // Same objects, not copies: a handler added through the caller's controller reaches the view.
    EXPECT_EQ(view->configuration().preferences, configuration.preferences);
    // Compares pointers, so equal settings in a separate object would not pass.
    EXPECT_EQ(view->configuration().userContentController, configuration.userContentController);
    EXPECT_TRUE(view->configuration().preferences->javaScriptCanOpenWindowsAutomatically);
    auto recorder = std::make_shared<Recorder>();
    // The handler is added after the view was created, so it can be found only if the view uses
    // this very controller.
    configuration.userContentController->add(recorder, "late");
    view->postScriptMessage("late", "hi");
    pump();
    EXPECT_EQ(recorder->got.size(), 1u);

    // A fresh configuration has fresh objects; missing ones are made by the view.
    WebViewConfiguration other;
    EXPECT_NE(other.userContentController, configuration.userContentController);
    // Both members are null here. The view has to supply its own objects, with the same defaults
    // as a fresh configuration.
    WebViewConfiguration empty{nullptr, nullptr};
    WebView bare(ui::Rect(), empty);
    ASSERT_NE(bare.configuration().preferences, nullptr);
    ASSERT_NE(bare.configuration().userContentController, nullptr);
    EXPECT_TRUE(bare.configuration().preferences->javaScriptEnabled);

    auto scroll = view->scrollView();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->className(), "WKScrollView");
    EXPECT_EQ(scroll->superview(), view);
    EXPECT_EQ(scroll->frame(), ui::Rect(0, 0, 390, 844));
    view->setFrame(ui::Rect(10, 20, 100, 50));
    view->layoutIfNeeded();
    // The scroll view is placed in the view's own coordinates, so moving the view to (10, 20)
    // leaves its origin at zero and only the size changes. The new size is checked after
    // layoutIfNeeded(), which runs the pending layout.
    EXPECT_EQ(scroll->frame(), ui::Rect(0, 0, 100, 50));

    EXPECT_TRUE(view->isOpaque());
    view->setOpaque(false);
    EXPECT_FALSE(view->isOpaque());
    pump();
}

TEST(WebView, UserScriptsKeepSourceInjectionTimeAndFrameFlagInOrder) {
    UserContentController controller;
    // The set includes an empty source and a text that occurs twice with different injection
    // times. Scripts are a list and not a set, so both are kept and the count stays at four.
    const UserScript scripts[] = {
        {"console.log = function() {};", UserScriptInjectionTime::atDocumentStart, true},
        {"document.body.dataset.ready = 1;", UserScriptInjectionTime::atDocumentEnd, false},
        {"", UserScriptInjectionTime::atDocumentStart, false},
        {"console.log = function() {};", UserScriptInjectionTime::atDocumentEnd, true},  // the same text again
    };
    for (const auto& s : scripts) controller.addUserScript(s);
    ASSERT_EQ(controller.userScripts().size(), std::size(scripts));
    for (size_t i = 0; i < std::size(scripts); ++i) {
        const auto& got = controller.userScripts()[i];
        EXPECT_EQ(got.source, scripts[i].source) << i;
        EXPECT_EQ(got.injectionTime, scripts[i].injectionTime) << i;
        EXPECT_EQ(got.forMainFrameOnly, scripts[i].forMainFrameOnly) << i;
    }
    // The numeric values are checked as well, so reordering the enumerators would fail here.
    EXPECT_EQ(static_cast<int>(UserScriptInjectionTime::atDocumentStart), 0);
    EXPECT_EQ(static_cast<int>(UserScriptInjectionTime::atDocumentEnd), 1);
    controller.removeAllUserScripts();
    EXPECT_TRUE(controller.userScripts().empty());
}

TEST(WebView, HandlersAreHeldStronglyUntilRemovedAndANameIsTakenOnce) {
    UserContentController controller;
    // Weak references watch the handlers without owning them, so expired() tells whether the
    // controller still holds one.
    std::weak_ptr<Recorder> first, second, third;
    {
        auto a = std::make_shared<Recorder>();
        auto b = std::make_shared<Recorder>();
        auto c = std::make_shared<Recorder>();
        first = a, second = b, third = c;
        EXPECT_TRUE(controller.add(a, "JSBridge"));
        EXPECT_TRUE(controller.add(b, "logging"));
        // A refused handler must not be kept. "c" has no other owner, so it is gone as soon as the
        // block ends, which the check on third confirms.
        EXPECT_FALSE(controller.add(c, "JSBridge"));  // taken: the first stays
        EXPECT_FALSE(controller.add(nullptr, "empty"));
        EXPECT_TRUE(controller.add(a, "again"));  // one handler may serve several names
    }
    // The local references ended with the block, so from here on only the controller can be
    // keeping the first two handlers alive.
    EXPECT_FALSE(first.expired());
    EXPECT_FALSE(second.expired());
    EXPECT_TRUE(third.expired());
    EXPECT_EQ(controller.handler("JSBridge"), first.lock());
    EXPECT_EQ(controller.handler("jsbridge"), nullptr);  // names are exact
    // Names come back in the order they were added. The refused null handler leaves no entry under
    // "empty".
    EXPECT_EQ(controller.handlerNames(), (std::vector<std::string>{"JSBridge", "logging", "again"}));

    controller.removeScriptMessageHandler("JSBridge");
    EXPECT_FALSE(first.expired());  // still held under "again"
    // "again" was the last name for this handler, so removing it releases the handler at once.
    controller.removeScriptMessageHandler("again");
    EXPECT_TRUE(first.expired());
    // Removing a name that was never added is allowed and changes nothing.
    controller.removeScriptMessageHandler("never-added");
    controller.removeAllScriptMessageHandlers();
    EXPECT_TRUE(second.expired());
    EXPECT_TRUE(controller.handlerNames().empty());
}

TEST(WebView, AMessageReachesItsHandlerOnTheMainQueueWithItsFrameAndBody) {
    auto view = std::make_shared<WebView>();
    auto bridge = std::make_shared<Recorder>();
    auto logging = std::make_shared<Recorder>();
    view->configuration().userContentController->add(bridge, "JSBridge");
    view->configuration().userContentController->add(logging, "logging");

    struct Case {
        const char* name;
        json body;
        bool mainFrame;
    };
    // The body arrives in the JSON type it was posted with: the first is text that happens to
    // contain JSON and must stay a string, not be parsed into an object. The nullptr body becomes
    // JSON null, which still counts as a message.
    const Case cases[] = {
        {"JSBridge", R"({"event":"pns.ok","data":{"a":[1,2]}})", true},  // the page posts JSON text
        {"JSBridge", json{{"event", "pns.ok"}}, false},                  // or an object, here from a sub-frame
        {"logging", nullptr, true},
        {"logging", json::array({1, "two", false}), false},
        {"JSBridge", 3.5, true},
    };
    for (const auto& c : cases) view->postScriptMessage(c.name, c.body, FrameInfo{c.mainFrame});
    EXPECT_TRUE(bridge->got.empty());  // nothing before the main queue runs
    pump();

    // One cursor per handler walks its list in posting order. The first, second and fifth cases go
    // to the bridge and the third and fourth to logging, so b ends at 3 and l at 2.
    size_t b = 0, l = 0;
    for (const auto& c : cases) {
        auto& list = std::string(c.name) == "JSBridge" ? bridge->got : logging->got;
        auto& index = std::string(c.name) == "JSBridge" ? b : l;
        // Stops the test when a message is missing, before the index below would run past the end
        // of the list.
        ASSERT_LT(index, list.size()) << c.name;
        const auto& got = list[index++];
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.isMainFrame, c.mainFrame);
        EXPECT_TRUE(got.onMainThread);
        EXPECT_EQ(got.webView, view.get());
    }
    // Cursor and list size must match, so a message delivered twice or to the wrong handler is
    // noticed as well.
    EXPECT_EQ(b, bridge->got.size());
    EXPECT_EQ(l, logging->got.size());
}

TEST(WebView, AMessageWithoutAHandlerAtDeliveryDoesNothing) {
    auto view = std::make_shared<WebView>();
    auto controller = view->configuration().userContentController;
    auto recorder = std::make_shared<Recorder>();
    controller->add(recorder, "JSBridge");

    view->postScriptMessage("unknown", "x");
    view->postScriptMessage("JSBridge ", "x");  // names are exact
    view->postScriptMessage("JSBridge", "removed before delivery");
    // The handler is looked up when the message is delivered, not when it is posted. The message
    // queued just above therefore finds nothing, though its name was registered at the time.
    controller->removeScriptMessageHandler("JSBridge");
    pump();
    EXPECT_TRUE(recorder->got.empty());

    // The view is released before the message is delivered.
    controller->add(recorder, "JSBridge");
    view->postScriptMessage("JSBridge", "gone");
    // The local controller pointer keeps the handler registered, so a missing view is the only
    // thing that can stop this message. A queued message must not keep its view alive.
    view.reset();
    pump();
    EXPECT_TRUE(recorder->got.empty());
}

TEST(WebView, AHandlerMayRemoveItselfWhileHandlingAndIsReleasedAfterwards) {
    auto view = std::make_shared<WebView>();
    std::weak_ptr<Recorder> weak;
    std::shared_ptr<int> calls;
    {
        auto recorder = std::make_shared<Recorder>();
        recorder->removeSelfAs = "once";
        weak = recorder;
        // Takes the shared counter now, since the recorder will be gone by the time it is read.
        calls = recorder->calls;
        // When the block ends the controller is the only owner, so the handler's removal of itself
        // also gives up the last lasting reference.
        view->configuration().userContentController->add(recorder, "once");
    }
    // Both messages are queued while the handler is registered. Delivering the first removes it
    // and brings the counter to 1.
    view->postScriptMessage("once", 1);
    view->postScriptMessage("once", 2);
    pump();
    EXPECT_EQ(*calls, 1);  // the second message found no handler
    // The hold that delivery takes ends with the call, so the handler is destroyed by now and not
    // kept until the view goes.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(view->configuration().userContentController->handler("once"), nullptr);
}

TEST(WebView, MessagesPostedFromOtherThreadsArriveOnTheMainThread) {
    auto view = std::make_shared<WebView>();
    auto recorder = std::make_shared<Recorder>();
    view->configuration().userContentController->add(recorder, "JSBridge");
    constexpr int perThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([view, t] {
            // Each body names its thread and its position, which is what the order check below
            // relies on. The view is captured by value, so every thread holds a reference of its
            // own.
            for (int i = 0; i < perThread; ++i) view->postScriptMessage("JSBridge", json{{"t", t}, {"i", i}});
        });
    for (auto& th : threads) th.join();
    // Four threads with 50 messages each make 200. The recorder's list needs no lock, because it
    // is filled during delivery on the main thread and read on that same thread.
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return recorder->got.size() == 4 * perThread; }));
    // Each thread's messages keep their own order; no order is assumed between threads.
    int next[4] = {0, 0, 0, 0};
    for (const auto& got : recorder->got) {
        EXPECT_TRUE(got.onMainThread);
        // next[t] is the position expected from thread t: if next[2] is 7, its next message must
        // carry i = 7. With 200 messages in total and at most 50 in sequence per thread, this also
        // proves that none was lost or repeated.
        int t = got.body["t"];
        EXPECT_EQ(got.body["i"], next[t]++);
    }
}

TEST(WebView, DelegatesAreToldOnTheMainQueueAndAReleasedOneIsNotCalled) {
    auto view = std::make_shared<WebView>();
    auto delegates = std::make_shared<Delegates>();
    // The view keeps both delegates weakly, so the local pointer is what keeps the object alive
    // until it is reset further down.
    view->setNavigationDelegate(delegates);
    view->setUIDelegate(delegates);
    EXPECT_EQ(view->navigationDelegate(), delegates);
    EXPECT_EQ(view->uiDelegate(), delegates);

    view->loadHTMLString("<p>one</p>", std::nullopt);
    view->load(URLRequest(*URL::make("https://shop.example/")));
    view->closeFromScript();
    EXPECT_EQ(delegates->finished, 0);  // never from inside the call
    pump();
    // Both kinds of load report a finish, one for the HTML string and one for the request, while
    // the close goes to the other delegate role.
    EXPECT_EQ(delegates->finished, 2);
    EXPECT_EQ(delegates->closed, 1);

    // Released between the load and its completion, then before any further calls.
    std::weak_ptr<Delegates> weak = delegates;
    view->loadHTMLString("<p>two</p>", std::nullopt);
    view->closeFromScript();
    // A finish and a close are already queued for this delegate. Neither may hold it, so it is
    // destroyed here and the queued calls find nobody to tell.
    delegates.reset();
    pump();
    EXPECT_TRUE(weak.expired());
    // A released delegate reads back as null from the getters, without anyone having cleared it.
    EXPECT_EQ(view->navigationDelegate(), nullptr);
    EXPECT_EQ(view->uiDelegate(), nullptr);
    view->loadHTMLString("<p>three</p>", std::nullopt);
    pump();
    // Loads are recorded whether or not a delegate listens: two before the release, one just
    // before it and one after make four.
    EXPECT_EQ(view->loads().size(), 4u);

    // A view released before its load finishes tells nobody.
    auto kept = std::make_shared<Delegates>();
    auto shortLived = std::make_shared<WebView>();
    shortLived->setNavigationDelegate(kept);
    shortLived->loadHTMLString("", std::nullopt);
    // The reverse case: the delegate stays alive and the view goes. The queued finish must not
    // keep the view alive, so the count below stays at zero.
    shortLived.reset();
    pump();
    EXPECT_EQ(kept->finished, 0);
}

}  // namespace
