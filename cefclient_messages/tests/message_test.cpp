// Behaviour of the generated classes: type names, presence, the
// initialization test and the two kinds of parse entry point, unknown fields,
// merging, clearing, arenas, string contents and malformed input.
#include "cefclient_messages.pb.h"
#include "corpus.h"
#include "wire.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace cefclient_messages;
using google::protobuf::MessageLite;
using wire::bytes;

windowMessage fullEnvelope(int caseNo) {
    windowMessage message;
    corpus::fillEnvelope(message, caseNo);
    return message;
}

TEST(Message, TypeNamesAreTheSchemaNames) {
    static_assert(std::is_same<windowMessage::setTitle, windowMessage_setTitle>::value,
                  "nested names reach the same classes");
    const std::string prefix = "cefclient_messages.windowMessage.";
    // Default instances are static objects owned by the generated code, so the rows can hold plain
    // pointers to them.
    const std::vector<std::pair<const MessageLite*, std::string>> rows = {
        {&windowMessage_setLocation::default_instance(), "setLocation"},
        {&windowMessage_setSize::default_instance(), "setSize"},
        {&windowMessage_setMaxSize::default_instance(), "setMaxSize"},
        {&windowMessage_setMinSize::default_instance(), "setMinSize"},
        {&windowMessage_getPosition::default_instance(), "getPosition"},
        {&windowMessage_getOuterPosition::default_instance(), "getOuterPosition"},
        {&windowMessage_setPosition::default_instance(), "setPosition"},
        {&windowMessage_setOuterPosition::default_instance(), "setOuterPosition"},
        {&windowMessage_SetPositionFromJavaScript::default_instance(), "SetPositionFromJavaScript"},
        {&windowMessage_SetOuterPositionFromJavaScript::default_instance(),
         "SetOuterPositionFromJavaScript"},
        {&windowMessage_setTitle::default_instance(), "setTitle"},
        {&windowMessage_setIcon::default_instance(), "setIcon"},
        {&windowMessage_setWindowState::default_instance(), "setWindowState"},
        {&windowMessage_setZoomLevel::default_instance(), "setZoomLevel"},
        {&windowMessage_setOnTop::default_instance(), "setOnTop"},
        {&windowMessage_WindowAlwaysOnTop::default_instance(), "WindowAlwaysOnTop"},
        {&windowMessage_WindowResizable::default_instance(), "WindowResizable"},
        {&windowMessage_SetWindowModal::default_instance(), "SetWindowModal"},
        {&windowMessage_SetAllWindowsActivated::default_instance(), "SetAllWindowsActivated"},
        {&windowMessage_setURL::default_instance(), "setURL"},
        {&windowMessage_UpdateURL::default_instance(), "UpdateURL"},
        {&windowMessage_setAllowNavigation::default_instance(), "setAllowNavigation"},
        {&windowMessage_setCommand::default_instance(), "setCommand"},
        {&windowMessage_executeJS::default_instance(), "executeJS"},
        {&windowMessage_javascriptReturn::default_instance(), "javascriptReturn"},
        {&windowMessage_newWindow::default_instance(), "newWindow"},
        {&windowMessage_popUpWindow::default_instance(), "popUpWindow"},
        {&windowMessage_renderProcessExit::default_instance(), "renderProcessExit"},
        {&windowMessage_setDownload::default_instance(), "setDownload"},
        {&windowMessage_setDownloadDir::default_instance(), "setDownloadDir"},
        {&windowMessage_setDragDrop::default_instance(), "setDragDrop"},
        {&windowMessage_DroppedFile::default_instance(), "DroppedFile"},
        {&windowMessage_printToPDF::default_instance(), "printToPDF"},
        {&windowMessage_pdfEvent::default_instance(), "pdfEvent"},
        {&windowMessage_ScreenShot::default_instance(), "ScreenShot"},
        {&windowMessage_proxyAuth::default_instance(), "proxyAuth"},
        {&windowMessage_AllowCertificate::default_instance(), "AllowCertificate"},
    };
    // The 37 rows are the 36 payload types of envelope fields 2 to 37 plus setLocation, which the
    // corpus fills on its own. The count catches a row that gets lost.
    EXPECT_EQ(rows.size(), 37u);
    for (const auto& [message, name] : rows) EXPECT_EQ(message->GetTypeName(), prefix + name);
    EXPECT_EQ(windowMessage::default_instance().GetTypeName(), "cefclient_messages.windowMessage");
}

TEST(Message, AbsentFieldsReadAsZeroValues) {
    windowMessage message;
    EXPECT_FALSE(message.has_value1());
    EXPECT_EQ(message.value1(), "");
    EXPECT_FALSE(message.has_settitle());
    // The getter of an absent payload returns the shared default instance and never null.
    // Comparing addresses proves that reading created nothing, and reads can therefore be chained
    // through absent payloads.
    EXPECT_EQ(&message.settitle(), &windowMessage_setTitle::default_instance());
    EXPECT_FALSE(message.settitle().has_title());
    EXPECT_EQ(message.setposition().value6(), 0);
    EXPECT_FALSE(message.setposition().value5());
    EXPECT_EQ(message.droppedfile_size(), 0);

    // Presence is tracked apart from the value: storing the default value 0 still marks both the
    // payload and its field as set.
    message.mutable_setzoomlevel()->set_zoomlevel(0);
    EXPECT_TRUE(message.has_setzoomlevel());
    EXPECT_TRUE(message.setzoomlevel().has_zoomlevel());
}

// One edit applied to a fully set envelope, with the answer IsInitialized must give afterwards.
struct InitCase {
    const char* name;
    std::function<void(windowMessage&)> change;
    bool initialized;
};

TEST(Message, InitializationNeedsEveryRequiredFieldOfEverySetPayload) {
    const std::vector<InitCase> cases = {
        {"every field set", [](windowMessage&) {}, true},
        {"value1 missing", [](windowMessage& m) { m.clear_value1(); }, false},
        {"value1 only",
         [](windowMessage& m) {
             // Assigning a new message drops all payloads. The row expects true because an absent
             // payload asks for nothing and an empty value1 still counts as set.
             m = windowMessage();
             m.set_value1("");
         },
         true},
        {"settitle without its title",
         [](windowMessage& m) { m.mutable_settitle()->clear_title(); }, false},
        {"setsize without its height",
         [](windowMessage& m) { m.mutable_setsize()->clear_height(); }, false},
        {"popupwindow without its 64-bit value",
         [](windowMessage& m) { m.mutable_popupwindow()->clear_value4(); }, false},
        {"last field of the last payload missing",
         [](windowMessage& m) { m.mutable_setallownavigation()->clear_allownavigation(); }, false},
        {"a droppedfile element without its file", [](windowMessage& m) { m.add_droppedfile(); },
         false},
        {"an emptied droppedfile list", [](windowMessage& m) { m.clear_droppedfile(); }, true},
    };
    // Each row starts from a new case 1 envelope, so edits do not add up. That envelope already
    // has two complete droppedfile elements, and the row that adds a third, empty one shows that
    // the test looks at each element and not just the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windowMessage message = fullEnvelope(1);
        c.change(message);
        EXPECT_EQ(message.IsInitialized(), c.initialized);
    }
}

TEST(Message, NewWindowNeedsAllTwelveFields) {
    using NewWindow = windowMessage_newWindow;
    // std::function accepts a pointer to a member function and calls it on its argument. The order
    // matters, because the trace below names entry i as value i + 1.
    const std::vector<std::function<void(NewWindow&)>> clears = {
        &NewWindow::clear_value1,  &NewWindow::clear_value2,  &NewWindow::clear_value3,
        &NewWindow::clear_value4,  &NewWindow::clear_value5,  &NewWindow::clear_value6,
        &NewWindow::clear_value7,  &NewWindow::clear_value8,  &NewWindow::clear_value9,
        &NewWindow::clear_value10, &NewWindow::clear_value11, &NewWindow::clear_value12,
    };
    NewWindow complete;
    // Case 0 fills in zeros, false and empty strings, so passing here shows that required fields
    // are tested for presence and not for a non-zero value.
    corpus::fillNewWindow(&complete, 0);
    EXPECT_TRUE(complete.IsInitialized());
    for (size_t i = 0; i < clears.size(); ++i) {
        SCOPED_TRACE("missing value" + std::to_string(i + 1));
        // A new copy per round leaves exactly one field missing, so no earlier clear can hide a
        // field that the test fails to check.
        NewWindow message = complete;
        clears[i](message);
        EXPECT_FALSE(message.IsInitialized());
    }
}

// Collects what the runtime logs while it is alive.
class LogCapture {
  public:
    // SetLogHandler returns the handler it replaces. Keeping it lets the destructor put it back,
    // so other tests log as before.
    LogCapture() { previous_ = google::protobuf::SetLogHandler(&LogCapture::handle); }
    ~LogCapture() { google::protobuf::SetLogHandler(previous_); }
    // A copy would restore the handler a second time, possibly while the first object is still
    // capturing.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Exchanging with an empty string hands over the text and resets it, so each call returns just
    // what was logged since the one before.
    static std::string take() { return std::exchange(text(), std::string()); }

  private:
    // The log handler is a plain function pointer and cannot carry an object, so the captured text
    // lives in a static that all instances share.
    static std::string& text() {
        static std::string captured;
        return captured;
    }
    static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        text() += message + "\n";
    }
    google::protobuf::LogHandler* previous_;
};

// A factory makes the message because the rows use different classes. typeName is the name
// expected in the error log, which is that of the message being parsed even if the gap lies in one
// of its payloads.
struct MissingCase {
    const char* name;
    std::function<std::unique_ptr<MessageLite>()> make;
    std::string input;
    std::string typeName;
};

TEST(Message, FullParseRejectsMissingRequiredFieldsAndPartialParseAcceptsThem) {
    const auto envelope = [] { return std::make_unique<windowMessage>(); };
    // In these inputs a key is the field number times 8 plus the wire type. 0x12 is field 2 with a
    // length, so the first row holds a title "t" and no value1. 0xE2 0x01 is 98 + 128 = 226, which
    // is field 28 with a length: a droppedfile element.
    const std::vector<MissingCase> cases = {
        {"envelope without value1", envelope, bytes({0x12, 0x03, 0x0A, 0x01, 't'}),
         "cefclient_messages.windowMessage"},
        {"payload without its field", envelope, bytes({0x0A, 0x00, 0x12, 0x00}),
         "cefclient_messages.windowMessage"},
        {"droppedfile element without its file", envelope,
         bytes({0x0A, 0x00, 0xE2, 0x01, 0x03, 0x0A, 0x01, 'a', 0xE2, 0x01, 0x00}),
         "cefclient_messages.windowMessage"},
        {"setSize on its own without height",
         [] { return std::make_unique<windowMessage_setSize>(); }, bytes({0x08, 0x01}),
         "cefclient_messages.windowMessage.setSize"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = c.make();
        EXPECT_FALSE(message->ParseFromString(c.input));
        // Taking the text now empties the buffer, so the last check of the loop sees only what the
        // partial parse logs.
        const std::string logged = LogCapture::take();
        EXPECT_NE(logged.find("Can't parse message of type \"" + c.typeName + "\""),
                  std::string::npos)
            << logged;
        EXPECT_NE(logged.find("missing required fields"), std::string::npos) << logged;

        // Parsing clears the message first, so the same object can be used again without the
        // droppedfile elements of the failed attempt appearing twice.
        EXPECT_TRUE(message->ParsePartialFromString(c.input));
        EXPECT_FALSE(message->IsInitialized());
        // Equal bytes are possible because the inputs already list their fields in number order
        // with the shortest varints.
        EXPECT_EQ(wire::partial(*message), c.input);
        EXPECT_EQ(LogCapture::take(), "");
    }
}

TEST(Message, UnknownFieldsAreKeptAndWrittenAfterTheKnownOnes) {
    const std::string unknown = bytes({0xB0, 0x02, 0x07,  // field 38, varint
                                       0x10, 0x05,  // field 2 as a varint instead of a payload
                                       0xC3, 0x02, 0x08, 0x01, 0xC4, 0x02,  // field 40, a group
                                       0xA2, 0x06, 0x02, 'h', 'i'});        // field 100, bytes
    // The payload is five bytes long: the title "t", then 0x28 0x09, which is field 5 as a varint.
    // setTitle does not know that field, so it must stay inside the payload and not move to the
    // envelope.
    const std::string title = bytes({0x12, 0x05, 0x0A, 0x01, 't', 0x28, 0x09});
    // The key 0xAA 0x02 is 42 + 256 = 298, or field 37 with a length.
    const std::string navigation = bytes({0xAA, 0x02, 0x02, 0x08, 0x01});
    const std::string value1 = bytes({0x0A, 0x01, 'v'});

    windowMessage message;
    // Known fields arrive out of order and between unknown ones. The cut at 5 falls after the
    // first two unknown fields, three bytes and two bytes long, so no field is split.
    ASSERT_TRUE(message.ParseFromString(navigation + unknown.substr(0, 5) + value1 +
                                        unknown.substr(5) + title));
    EXPECT_EQ(message.settitle().title(), "t");
    EXPECT_TRUE(message.setallownavigation().allownavigation());
    // Known fields come out by number (1, 2, 37), whatever their order on input, while the unknown
    // ones keep their order of arrival behind them.
    EXPECT_EQ(wire::partial(message), value1 + title + navigation + unknown);
}

TEST(Message, MergeFollowsProto2Rules) {
    windowMessage target;
    // The target holds value1 "a", title "t", width 1, one file "x" and unknown field 38 with
    // value 1. It has no height, so only the partial entry point accepts it.
    ASSERT_TRUE(target.ParsePartialFromString(
        bytes({0x0A, 0x01, 'a',  0x12, 0x03, 0x0A, 0x01, 't',  0x22, 0x02, 0x08,
               0x01, 0xE2, 0x01, 0x03, 0x0A, 0x01, 'x',  0xB0, 0x02, 0x01})));
    windowMessage source;
    // The source lacks value1 and width, has title "u", height 2 and file "y", and carries field
    // 38 with value 2.
    ASSERT_TRUE(source.ParsePartialFromString(
        bytes({0x12, 0x03, 0x0A, 0x01, 'u', 0x22, 0x02, 0x10, 0x02, 0xE2, 0x01, 0x03, 0x0A, 0x01,
               'y', 0xB0, 0x02, 0x02})));
    target.MergeFrom(source);

    // A field unset in the source leaves the target alone, a set one overwrites, payloads merge
    // field by field and repeated elements are appended.
    EXPECT_EQ(target.value1(), "a");
    EXPECT_EQ(target.settitle().title(), "u");
    EXPECT_EQ(target.setsize().width(), 1);
    EXPECT_EQ(target.setsize().height(), 2);
    ASSERT_EQ(target.droppedfile_size(), 2);
    EXPECT_EQ(target.droppedfile(0).file(), "x");
    EXPECT_EQ(target.droppedfile(1).file(), "y");
    // The merged setsize grows from two bytes to four, 08 01 10 02, so its length changes as well.
    // Field 38 appears twice, with 1 and then 2, because unknown fields are joined and not
    // replaced.
    EXPECT_EQ(wire::partial(target),
              bytes({0x0A, 0x01, 'a',  0x12, 0x03, 0x0A, 0x01, 'u',  0x22, 0x04, 0x08,
                     0x01, 0x10, 0x02, 0xE2, 0x01, 0x03, 0x0A, 0x01, 'x',  0xE2, 0x01,
                     0x03, 0x0A, 0x01, 'y',  0xB0, 0x02, 0x01, 0xB0, 0x02, 0x02}));

    // CopyFrom clears the target before merging, which is why value1 disappears here although the
    // source does not set it.
    target.CopyFrom(source);
    EXPECT_FALSE(target.has_value1());
    EXPECT_EQ(wire::partial(target), wire::partial(source));
}

TEST(Message, ClearDropsEverythingAndKeepsAllocations) {
    windowMessage message = fullEnvelope(2);
    // The corpus holds no unknown fields, so one is appended and parsed in, to show that Clear
    // drops those too. The addresses below are taken after this parse, since it rebuilds the
    // contents.
    ASSERT_TRUE(message.ParsePartialFromString(wire::partial(message) + bytes({0xB0, 0x02, 0x01})));
    const auto* title = &message.settitle();
    const auto* firstFile = &message.droppedfile(0);

    message.Clear();
    EXPECT_FALSE(message.has_value1());
    EXPECT_FALSE(message.has_settitle());
    EXPECT_EQ(message.droppedfile_size(), 0);
    EXPECT_EQ(wire::partial(message), "");
    // The payload object survives Clear and is handed out again, emptied, when it is next needed.
    // The same holds for repeated elements below, so a pointer kept from before Clear refers to an
    // object that gets new contents.
    EXPECT_EQ(message.mutable_settitle(), title);
    EXPECT_FALSE(message.settitle().has_title());
    EXPECT_EQ(message.add_droppedfile(), firstFile);
    EXPECT_FALSE(message.droppedfile(0).has_file());
}

TEST(Message, ArenaAndHeapMessagesReadAndWriteTheSameBytes) {
    for (int c = 0; c < corpus::kCases; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        const std::string encoded = fullEnvelope(c).SerializeAsString();
        google::protobuf::Arena arena;
        auto* onArena = google::protobuf::Arena::CreateMessage<windowMessage>(&arena);
        ASSERT_TRUE(onArena->ParseFromString(encoded));
        // Payloads and elements created by parsing belong to the arena of their parent. Index 0 is
        // valid in each case, since case c has c + 1 droppedfile elements.
        EXPECT_EQ(onArena->mutable_newwindow()->GetArena(), &arena);
        EXPECT_EQ(onArena->mutable_droppedfile(0)->GetArena(), &arena);
        EXPECT_EQ(onArena->SerializeAsString(), encoded);

        // A payload released from an arena message is a heap copy that the caller owns.
        std::unique_ptr<windowMessage_newWindow> released(onArena->release_newwindow());
        EXPECT_EQ(released->GetArena(), nullptr);
        // Releasing took newwindow out of the arena message, so a second parse of the same bytes
        // supplies the one to compare with.
        windowMessage onHeap;
        ASSERT_TRUE(onHeap.ParseFromString(encoded));
        EXPECT_EQ(released->SerializeAsString(), onHeap.newwindow().SerializeAsString());
        // set_allocated takes ownership and deletes the payload it replaces. The unique_ptr must
        // let go in the same step, or the object would be deleted twice.
        onHeap.set_allocated_newwindow(released.release());
        EXPECT_EQ(onHeap.SerializeAsString(), encoded);
    }
}

TEST(Message, StringsCarryAnyBytesOfAnySize) {
    std::string large(8u << 20, '\0');
    // 8u << 20 is 8388608 bytes, which needs a four-byte length on the wire. The pattern starts 0,
    // 131, 11 and repeats after 251 bytes, so it includes zero bytes and values above 127.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    // The first row passes its length of 5 because a string built from the bare literal would end
    // at the first zero byte and hold just "a".
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"zero bytes", std::string("a\0b\0\0", 5)},
        {"bytes that are not UTF-8", "\xff\xfe\xc3\x28\xa0\xa1\xed\xa0\x80"},
        {"several megabytes", large},
    };
    for (const auto& [name, value] : rows) {
        SCOPED_TRACE(name);
        windowMessage message;
        message.set_value1(value);
        message.mutable_setwindowstate()->set_state(value);
        message.mutable_executejs()->set_script(value);
        message.mutable_screenshot()->set_value1(value);
        // A screenshot needs all three of its values; without these two the full parse below would
        // fail for a reason unrelated to strings.
        message.mutable_screenshot()->set_value2(1);
        message.mutable_screenshot()->set_value3(2);
        windowMessage parsed;
        ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
        EXPECT_EQ(parsed.value1(), value);
        EXPECT_EQ(parsed.setwindowstate().state(), value);
        EXPECT_EQ(parsed.executejs().script(), value);
        EXPECT_EQ(parsed.screenshot().value1(), value);
    }
}

TEST(Message, MalformedInputIsRejected) {
    // Most rows begin with 0x0A 0x00, a valid empty value1, so the error comes after a good field.
    // The over-long varint has ten continuation bytes and a final one, eleven in all, where ten is
    // the limit. 0x0C is field 1 as an end-group key, and 0x0E is field 1 with wire type 6, which
    // does not exist.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"truncated string", bytes({0x0A, 0x05, 'a'})},
        {"length beyond the input", bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
        {"truncated varint", bytes({0x0A, 0x00, 0x12, 0x02, 0x08, 0x80})},
        {"over-long varint", bytes({0x0A, 0x00, 0xB0, 0x02}) + std::string(10, '\x80') + '\x01'},
        {"key of zero", bytes({0x0A, 0x00, 0x00, 0x00})},
        {"unmatched end-group key", bytes({0x0A, 0x00, 0xC4, 0x02})},
        {"unmatched end-group key in a payload", bytes({0x0A, 0x00, 0x12, 0x02, 0x0C, 0x00})},
        {"invalid wire type", bytes({0x0A, 0x00, 0x0E, 0x00})},
        {"truncated payload", bytes({0x0A, 0x00, 0x22, 0x04, 0x08, 0x01})},
        {"payload longer than its parent", bytes({0x12, 0x02, 0x0A, 0x05, 'a', 'b', 'c'})},
        {"unterminated group", bytes({0x0A, 0x00, 0xC3, 0x02, 0x08, 0x01})},
    };
    for (const auto& [name, input] : rows) {
        SCOPED_TRACE(name);
        windowMessage message;
        // The partial entry point ignores missing required fields, so a false result can come only
        // from the encoding itself.
        EXPECT_FALSE(message.ParsePartialFromString(input));
    }
}

}  // namespace
