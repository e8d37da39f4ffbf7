// Byte-exact encoding: what each message writes, and how unusual but valid
// input reads back and is written again in canonical form.
#include "wire.h"
#include "cefclient_messages.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace cefclient_messages;
using google::protobuf::MessageLite;
using wire::bytes;

// One row of the write table. The expected string is the complete encoding, so it serves both as
// the result of writing and as the input for reading back.
struct WriteCase {
    const char* name;
    // Runs once for each row inside the test and hands over a fresh message. The pointer to the
    // common base lets one table hold messages of different types.
    std::function<std::unique_ptr<MessageLite>()> build;
    std::string expected;
};

// T has to be named at the call, because a lambda taking auto& gives the compiler nothing to
// deduce it from. The fill function sees the concrete type and its setters; the caller receives
// only the MessageLite base.
template <class T>
std::unique_ptr<MessageLite> make(const std::function<void(T&)>& fill) {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
}

std::string popUpValue4Bytes() {
    // 2^40 as a varint: five continuation bytes of zero bits, then 0x20.
    return bytes({0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20});
}

// Builds key and zero byte pairs for fields 1 to 12. A key is the field number times 8 plus the
// wire type: 0x0A is field 1 with a length (type 2), 0x10 is field 2 as a varint (type 0). One
// zero byte is either a zero length or a zero value, so the loop can treat both kinds alike and
// yields 24 bytes.
std::string newWindowZeros() {
    std::string out;
    for (int key : {0x0A, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x42, 0x4A, 0x50, 0x5A, 0x62}) {
        out += bytes({key, 0x00});
    }
    return out;
}

// The table is built on the first call and then shared. Its keys follow the rule number * 8 + wire
// type, written as a varint, so field numbers from 16 up need two bytes: 16 * 8 + 2 = 130 becomes
// 0x82 0x01.
const std::vector<WriteCase>& writeCases() {
    static const std::vector<WriteCase> cases = {
        {"envelope with value1 only",
         [] { return make<windowMessage>([](auto& m) { m.set_value1("ab"); }); },
         bytes({0x0A, 0x02, 'a', 'b'})},
        {"envelope with empty value1",
         [] { return make<windowMessage>([](auto& m) { m.set_value1(""); }); },
         bytes({0x0A, 0x00})},
        {"payloads in field order whatever the order they were set in",
         [] {
             // The fields are set in the order 13, 4, 2, 1, yet the expected keys run 0x0A, 0x12,
             // 0x22, 0x6A, which are fields 1, 2, 4 and 13.
             return make<windowMessage>([](auto& m) {
                 m.mutable_executejs()->set_script("s");
                 m.mutable_setsize()->set_width(1);
                 // A second mutable_ call returns the submessage that the first one created, so
                 // width and height end up in one payload of four bytes.
                 m.mutable_setsize()->set_height(2);
                 m.mutable_settitle()->set_title("t");
                 m.set_value1("v");
             });
         },
         bytes({0x0A, 0x01, 'v', 0x12, 0x03, 0x0A, 0x01, 't', 0x22, 0x04, 0x08, 0x01, 0x10, 0x02,
                0x6A, 0x03, 0x0A, 0x01, 's'})},
        {"field 16 takes a two-byte key",
         [] { return make<windowMessage>([](auto& m) { m.mutable_setontop()->set_ontop(true); }); },
         bytes({0x82, 0x01, 0x02, 0x08, 0x01})},
        {"field 32 takes a two-byte key",
         [] {
             // 32 * 8 + 2 = 258, which splits into the low seven bits 0x02 with the continuation
             // bit, 0x82, and then 0x02.
             return make<windowMessage>(
                 [](auto& m) { m.mutable_windowresizable()->set_resizable(false); });
         },
         bytes({0x82, 0x02, 0x02, 0x08, 0x00})},
        {"field 37 is the last known field",
         [] {
             // 37 * 8 + 2 = 298, written as 0xAA 0x02.
             return make<windowMessage>(
                 [](auto& m) { m.mutable_setallownavigation()->set_allownavigation(true); });
         },
         bytes({0xAA, 0x02, 0x02, 0x08, 0x01})},
        {"droppedfile elements in list order, between fields 27 and 29",
         [] {
             return make<windowMessage>([](auto& m) {
                 m.mutable_setallwindowsactivated()->set_activated(true);
                 // Each element is written with its own key 0xE2 0x01 (28 * 8 + 2 = 226) and its
                 // own length 3; there is no count or enclosing list on the wire.
                 for (const char* file : {"a", "b", "c"}) m.add_droppedfile()->set_file(file);
                 m.mutable_setdragdrop()->set_dragdrop(true);
             });
         },
         bytes({0xDA, 0x01, 0x02, 0x08, 0x01, 0xE2, 0x01, 0x03, 0x0A, 0x01,
                'a',  0xE2, 0x01, 0x03, 0x0A, 0x01, 'b',  0xE2, 0x01, 0x03,
                0x0A, 0x01, 'c',  0xEA, 0x01, 0x02, 0x08, 0x01})},
        {"empty droppedfile list writes nothing",
         [] { return make<windowMessage>([](auto& m) { m.mutable_droppedfile()->Clear(); }); }, ""},
        {"setTitle with an empty title",
         [] { return make<windowMessage_setTitle>([](auto& m) { m.set_title(""); }); },
         bytes({0x0A, 0x00})},
        {"setTitle without its title writes nothing",
         [] { return make<windowMessage_setTitle>([](auto&) {}); }, ""},
        {"setZoomLevel of -1 is a ten-byte varint",
         [] { return make<windowMessage_setZoomLevel>([](auto& m) { m.set_zoomlevel(-1); }); },
         bytes({0x08}) + wire::minusOne()},
        {"WindowResizable false is still written",
         [] {
             // The field tracks whether it was set, so a false that was set explicitly costs two
             // bytes, while an unset field costs none.
             return make<windowMessage_WindowResizable>([](auto& m) { m.set_resizable(false); });
         },
         bytes({0x08, 0x00})},
        {"setSize of zeros",
         [] {
             return make<windowMessage_setSize>([](auto& m) {
                 m.set_width(0);
                 m.set_height(0);
             });
         },
         bytes({0x08, 0x00, 0x10, 0x00})},
        {"getPosition with a negative x",
         [] {
             // A negative int32 is widened to 64 bits before it is encoded, so x takes one key
             // byte and ten value bytes. With the three zero fields the message is 17 bytes long.
             return make<windowMessage_getPosition>([](auto& m) {
                 m.set_x(-1);
                 m.set_y(0);
                 m.set_width(0);
                 m.set_height(0);
             });
         },
         bytes({0x08}) + wire::minusOne() + bytes({0x10, 0x00, 0x18, 0x00, 0x20, 0x00})},
        {"setPosition with a negative 64-bit value, no zigzag",
         [] {
             // Zigzag coding would turn -1 into the single byte 0x01. The ten-byte form pins
             // value6 to the plain 64-bit type, and changing that type would break the wire
             // format.
             return make<windowMessage_setPosition>([](auto& m) {
                 m.set_value5(true);
                 m.set_value6(-1);
             });
         },
         bytes({0x28, 0x01, 0x30}) + wire::minusOne()},
        {"SetPositionFromJavaScript carries its 64-bit value in field 5",
         [] {
             // 35 is five groups of seven bits, so five 0x80 bytes precede the final 0x01. The one
             // is widened before the shift because a 32-bit int can't be shifted by 35.
             return make<windowMessage_SetPositionFromJavaScript>(
                 [](auto& m) { m.set_value5(int64_t{1} << 35); });
         },
         bytes({0x28, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
        {"setLocation on its own",
         [] {
             // These are the same keys, 0x08 and 0x10, that setSize uses for its two fields; the
             // read table relies on that match.
             return make<windowMessage_setLocation>([](auto& m) {
                 m.set_x(1);
                 m.set_y(2);
             });
         },
         bytes({0x08, 0x01, 0x10, 0x02})},
        {"javascriptReturn of false and empty",
         [] {
             return make<windowMessage_javascriptReturn>([](auto& m) {
                 m.set_value1(false);
                 m.set_value2("");
             });
         },
         bytes({0x08, 0x00, 0x12, 0x00})},
        {"popUpWindow with value4 of 2^40",
         [] {
             // Only field 4 is set, so the output starts directly with its key 0x20.
             return make<windowMessage_popUpWindow>(
                 [](auto& m) { m.set_value4(int64_t{1} << 40); });
         },
         popUpValue4Bytes()},
        {"newWindow alternates its keys as numbered",
         [] {
             // The setters run out of numeric order on purpose: value12 comes first but its key
             // 0x62 is expected last.
             return make<windowMessage_newWindow>([](auto& m) {
                 m.set_value12("");
                 m.set_value1("");
                 m.set_value10(false);
                 m.set_value2(0);
                 m.set_value3(0);
                 m.set_value4(0);
                 m.set_value5(0);
                 m.set_value6(0);
                 m.set_value7(false);
                 m.set_value8("");
                 m.set_value9("");
                 m.set_value11("");
             });
         },
         newWindowZeros()},
        {"proxyAuth of two empty strings",
         [] {
             return make<windowMessage_proxyAuth>([](auto& m) {
                 m.set_value1("");
                 m.set_value2("");
             });
         },
         bytes({0x0A, 0x00, 0x12, 0x00})},
        {"ScreenShot with a negative int32",
         [] {
             // Three bytes for the text, two for the 7, then key 0x18 and ten bytes for -1, 16 in
             // all.
             return make<windowMessage_ScreenShot>([](auto& m) {
                 m.set_value1("p");
                 m.set_value2(7);
                 m.set_value3(-1);
             });
         },
         bytes({0x0A, 0x01, 'p', 0x10, 0x07, 0x18}) + wire::minusOne()},
    };
    return cases;
}

// Checks each row in both directions: the built message must give the expected bytes, and those
// bytes, parsed into an empty message, must give themselves again.
TEST(Wire, EachMessageWritesItsBytesAndReadsThemBack) {
    for (const auto& c : writeCases()) {
        SCOPED_TRACE(c.name);
        auto message = c.build();
        EXPECT_EQ(wire::partial(*message), c.expected);
        // The computed size must agree with what was written, since length prefixes of nested
        // messages depend on such sizes.
        EXPECT_EQ(message->ByteSizeLong(), c.expected.size());

        // New() creates an empty message of the same concrete type as the row's message and passes
        // ownership to the caller, hence the unique_ptr.
        std::unique_ptr<MessageLite> parsed(message->New());
        // A failure here ends the whole test, so later rows don't run; the EXPECT checks let the
        // loop go on. The partial parse accepts rows whose required fields are missing.
        ASSERT_TRUE(parsed->ParsePartialFromString(c.expected));
        EXPECT_EQ(wire::partial(*parsed), c.expected);
    }
}

// Valid input that is not in canonical form: each row reads it, checks what
// it holds and checks the canonical bytes written again.
struct ReadCase {
    const char* name;
    std::string input;
    // Runs on the parsed message before it is written again, so a wrong value is reported apart
    // from wrong output bytes.
    std::function<void(const windowMessage&)> check;
    std::string rewritten;
};

// Lengths can change when a row is rewritten. In the zoom level row the five value bytes give
// 0xFFFFFFFF, which is -1 as an int32; written again it needs ten bytes, so the payload length
// grows from 6 to 11 (0x0B). In the over-long key row 0x8A 0x00 carries the same value as 0x0A.
const std::vector<ReadCase>& readCases() {
    static const std::vector<ReadCase> cases = {
        {"a bool read as 2 is true and written as 1", bytes({0x2A, 0x02, 0x28, 0x02}),
         [](const windowMessage& m) { EXPECT_TRUE(m.setposition().value5()); },
         bytes({0x2A, 0x02, 0x28, 0x01})},
        {"a bool read as a long varint is true", bytes({0xCA, 0x01, 0x03, 0x08, 0x80, 0x01}),
         [](const windowMessage& m) { EXPECT_TRUE(m.pdfevent().value1()); },
         bytes({0xCA, 0x01, 0x02, 0x08, 0x01})},
        {"a five-byte int32 varint reads as a negative value",
         bytes({0xB2, 0x01, 0x06, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         [](const windowMessage& m) { EXPECT_EQ(m.setzoomlevel().zoomlevel(), -1); },
         bytes({0xB2, 0x01, 0x0B, 0x08}) + wire::minusOne()},
        {"a payload given twice keeps the later title",
         bytes({0x12, 0x03, 0x0A, 0x01, 'a', 0x12, 0x03, 0x0A, 0x01, 'b'}),
         [](const windowMessage& m) { EXPECT_EQ(m.settitle().title(), "b"); },
         bytes({0x12, 0x03, 0x0A, 0x01, 'b'})},
        {"a payload given twice merges the fields of both",
         bytes({0x22, 0x02, 0x08, 0x01, 0x22, 0x02, 0x10, 0x02}),
         [](const windowMessage& m) {
             // The first payload holds only the width and the second only the height. Parsing
             // merges repeated occurrences of a single submessage, so both survive and are written
             // as one payload of length 4.
             EXPECT_EQ(m.setsize().width(), 1);
             EXPECT_EQ(m.setsize().height(), 2);
         },
         bytes({0x22, 0x04, 0x08, 0x01, 0x10, 0x02})},
        {"a setLocation under field 4 reads as a setsize",
         bytes({0x22, 0x04}) +
             [] {
                 // Encodes to 0x08 0x03 0x10 0x04, four bytes, which is the length announced in
                 // the prefix before it. The lambda is called at once, while the table is being
                 // built.
                 windowMessage_setLocation location;
                 location.set_x(3);
                 location.set_y(4);
                 return wire::partial(location);
             }(),
         [](const windowMessage& m) {
             // The wire carries field numbers and wire types but no message names, so x and y,
             // numbered 1 and 2, arrive as width and height.
             EXPECT_EQ(m.setsize().width(), 3);
             EXPECT_EQ(m.setsize().height(), 4);
         },
         bytes({0x22, 0x04, 0x08, 0x03, 0x10, 0x04})},
        {"a key written as an over-long varint still reads as its field",
         bytes({0x8A, 0x00, 0x01, 'a'}), [](const windowMessage& m) { EXPECT_EQ(m.value1(), "a"); },
         bytes({0x0A, 0x01, 'a'})},
        {"a later value1 replaces the earlier one", bytes({0x0A, 0x01, 'a', 0x0A, 0x01, 'b'}),
         [](const windowMessage& m) { EXPECT_EQ(m.value1(), "b"); }, bytes({0x0A, 0x01, 'b'})},
    };
    return cases;
}

TEST(Wire, NonCanonicalInputReadsAndIsWrittenCanonically) {
    for (const auto& c : readCases()) {
        // Adds the row's name to failures inside this scope, including those raised within the
        // check function.
        SCOPED_TRACE(c.name);
        windowMessage message;
        ASSERT_TRUE(message.ParsePartialFromString(c.input));
        c.check(message);
        EXPECT_EQ(wire::partial(message), c.rewritten);
    }
}

}  // namespace
