// Envelopes that set every field of every type, with values that depend on
// the envelope field, the payload field and a case number. cross_check.py
// computes the same values from the schema, so the two sides can compare
// what they decode. The templates fill the lite classes and the classes
// generated for the full runtime alike.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace corpus {

// Case 0 holds zero values, 1 small positive ones, 2 negative ones and strings
// with zero bytes and multi-byte characters, 3 the limits of each type and
// strings longer than 127 bytes.
constexpr int kCases = 4;

// The key that the values of the envelope's own field derive from; payloads
// use their envelope field number, setLocation uses 0.
constexpr int kEnvelopeKey = 1;
constexpr int kDroppedFileKey = 28;

inline int base(int key, int number) { return key * 100 + number; }

inline std::string text(int key, int number, int caseNo) {
    const std::string tag = std::to_string(key) + "." + std::to_string(number);
    switch (caseNo) {
        case 0:
            return "";
        case 1:
            return tag;
        case 2:
            return std::string(1, '\0') + tag + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
        default: {
            std::string longText;
            for (int i = 0; i < 40; ++i) longText += tag + ";";
            return longText;
        }
    }
}

inline std::int32_t int32(int key, int number, int caseNo) {
    switch (caseNo) {
        case 0:
            return 0;
        case 1:
            return base(key, number);
        case 2:
            return -base(key, number);
        default:
            return number % 2 ? std::numeric_limits<std::int32_t>::min()
                              : std::numeric_limits<std::int32_t>::max();
    }
}

inline std::int64_t int64(int key, int number, int caseNo) {
    const std::int64_t large = std::int64_t{base(key, number)} << 33;
    switch (caseNo) {
        case 0:
            return 0;
        case 1:
            return large;
        case 2:
            return -large;
        default:
            return number % 2 ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
    }
}

inline bool flag(int key, int number, int caseNo) {
    return caseNo != 0 && (key + number + caseNo) % 2 == 1;
}

// Number of droppedfile elements in a case; element i holds text(28, i + 1, c).
inline int droppedFiles(int caseNo) { return caseNo + 1; }

template <class Size>
void fillSize(Size* m, int k, int c) {
    m->set_width(int32(k, 1, c));
    m->set_height(int32(k, 2, c));
}

template <class Rect>
void fillRect(Rect* m, int k, int c) {
    m->set_x(int32(k, 1, c));
    m->set_y(int32(k, 2, c));
    m->set_width(int32(k, 3, c));
    m->set_height(int32(k, 4, c));
}

// setPosition and setOuterPosition: a rectangle, a flag and a 64-bit value.
template <class Position>
void fillPosition(Position* m, int k, int c) {
    fillRect(m, k, c);
    m->set_value5(flag(k, 5, c));
    m->set_value6(int64(k, 6, c));
}

// SetPositionFromJavaScript and its outer variant: a rectangle and a 64-bit value.
template <class Position>
void fillScriptPosition(Position* m, int k, int c) {
    fillRect(m, k, c);
    m->set_value5(int64(k, 5, c));
}

template <class Location>
void fillLocation(Location& m, int c) {
    m.set_x(int32(0, 1, c));
    m.set_y(int32(0, 2, c));
}

template <class Envelope>
void fillGeometry(Envelope& m, int c) {
    fillSize(m.mutable_setsize(), 4, c);
    fillPosition(m.mutable_setposition(), 5, c);
    fillSize(m.mutable_setmaxsize(), 9, c);
    fillSize(m.mutable_setminsize(), 10, c);
    fillRect(m.mutable_getposition(), 18, c);
    fillScriptPosition(m.mutable_setpositionfromjavascript(), 26, c);
    fillRect(m.mutable_getouterposition(), 33, c);
    fillPosition(m.mutable_setouterposition(), 34, c);
    fillScriptPosition(m.mutable_setouterpositionfromjavascript(), 35, c);
}

template <class Envelope>
void fillState(Envelope& m, int c) {
    m.mutable_settitle()->set_title(text(2, 1, c));
    m.mutable_seticon()->set_icon(text(3, 1, c));
    m.mutable_setwindowstate()->set_state(text(7, 1, c));
    m.mutable_setontop()->set_ontop(flag(16, 1, c));
    m.mutable_setzoomlevel()->set_zoomlevel(int32(22, 1, c));
    m.mutable_setallwindowsactivated()->set_activated(flag(29, 1, c));
    m.mutable_setwindowmodal()->set_modal(flag(30, 1, c));
    m.mutable_windowalwaysontop()->set_alwaysontop(flag(31, 1, c));
    m.mutable_windowresizable()->set_resizable(flag(32, 1, c));
}

template <class NewWindow>
void fillNewWindow(NewWindow* m, int c) {
    m->set_value1(text(11, 1, c));
    m->set_value2(int32(11, 2, c));
    m->set_value3(int32(11, 3, c));
    m->set_value4(int32(11, 4, c));
    m->set_value5(int32(11, 5, c));
    m->set_value6(int32(11, 6, c));
    m->set_value7(flag(11, 7, c));
    m->set_value8(text(11, 8, c));
    m->set_value9(text(11, 9, c));
    m->set_value10(flag(11, 10, c));
    m->set_value11(text(11, 11, c));
    m->set_value12(text(11, 12, c));
}

template <class Envelope>
void fillNavigation(Envelope& m, int c) {
    m.mutable_seturl()->set_url(text(8, 1, c));
    fillNewWindow(m.mutable_newwindow(), c);
    m.mutable_setcommand()->set_command(text(12, 1, c));
    m.mutable_executejs()->set_script(text(13, 1, c));
    m.mutable_javascriptreturn()->set_value1(flag(14, 1, c));
    m.mutable_javascriptreturn()->set_value2(text(14, 2, c));
    auto* popUp = m.mutable_popupwindow();
    popUp->set_value1(text(15, 1, c));
    popUp->set_value2(text(15, 2, c));
    popUp->set_value3(flag(15, 3, c));
    popUp->set_value4(int64(15, 4, c));
    m.mutable_renderprocessexit()->set_value1(int32(19, 1, c));
    m.mutable_updateurl()->set_url(text(23, 1, c));
    m.mutable_setallownavigation()->set_allownavigation(flag(37, 1, c));
}

template <class Envelope>
void fillFiles(Envelope& m, int c) {
    m.mutable_setdownload()->set_value1(text(6, 1, c));
    m.mutable_setdownload()->set_value2(text(6, 2, c));
    m.mutable_setdownloaddir()->set_directory(text(17, 1, c));
    m.mutable_screenshot()->set_value1(text(20, 1, c));
    m.mutable_screenshot()->set_value2(int32(20, 2, c));
    m.mutable_screenshot()->set_value3(int32(20, 3, c));
    m.mutable_allowcertificate()->set_value1(text(21, 1, c));
    m.mutable_printtopdf()->set_value1(text(24, 1, c));
    m.mutable_pdfevent()->set_value1(flag(25, 1, c));
    m.mutable_setdragdrop()->set_dragdrop(flag(27, 1, c));
    for (int i = 0; i < droppedFiles(c); ++i) {
        m.add_droppedfile()->set_file(text(kDroppedFileKey, i + 1, c));
    }
    m.mutable_proxyauth()->set_value1(text(36, 1, c));
    m.mutable_proxyauth()->set_value2(text(36, 2, c));
}

// Sets value1 and every payload of the envelope.
template <class Envelope>
void fillEnvelope(Envelope& m, int c) {
    m.set_value1(text(kEnvelopeKey, 1, c));
    fillGeometry(m, c);
    fillState(m, c);
    fillNavigation(m, c);
    fillFiles(m, c);
}

}  // namespace corpus
