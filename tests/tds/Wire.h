// TDS wire building blocks shared by the fixture (row encoding) and the server (tokens).
// Internal to the test server; tests use Fixture.h and TdsTestServer.h.
#pragma once

#include "tds/Fixture.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo::tds::wire {

enum Token : std::uint8_t {
    kColMetadata = 0x81,
    kError = 0xAA,
    kInfo = 0xAB,
    kLoginAck = 0xAD,
    kRow = 0xD1,
    kEnvChange = 0xE3,
    kDone = 0xFD,
};

enum DoneStatus : std::uint16_t {
    kDoneFinal = 0x00,
    kDoneMore = 0x01,
    kDoneError = 0x02,
    kDoneCount = 0x10,
    kDoneAttention = 0x20,
};

// Turkish_CI_AS: LCID 1055 (0x041F), ignore case/kana/width, sort id 0. FreeTDS derives the
// Windows-1254 code page for varchar from the LCID.
inline constexpr std::uint8_t kTurkishCollation[5] = {0x1F, 0x04, 0xD0, 0x00, 0x00};

inline void putU8(std::string& o, std::uint8_t v) { o += static_cast<char>(v); }
inline void putU16(std::string& o, std::uint16_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>(v >> 8);
}
inline void putU32(std::string& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void putU64(std::string& o, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void putU16BE(std::string& o, std::uint16_t v) {
    o += static_cast<char>(v >> 8);
    o += static_cast<char>(v & 0xFF);
}
inline void putU32BE(std::string& o, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// B_VARCHAR / US_VARCHAR: UTF-16 text with its length in code units (byte / ushort).
void putBVarchar(std::string& o, std::string_view utf8);
void putUsVarchar(std::string& o, std::string_view utf8);

// Column definitions of a COLMETADATA token (without the token byte and count).
void putColumnMetadata(std::string& o, const Column& column, std::string_view tableName);
// One column value as a ROW token carries it. Throws FixtureError if the value does not fit.
void putValue(std::string& o, const ColumnType& type, const Value& value);

// Bytes that one encoded value of this type occupies at the start of `data`.
std::size_t valueLength(const ColumnType& type, std::string_view data);

void putDone(std::string& o, std::uint16_t status, std::uint16_t curCmd, std::uint64_t rows);
// ERROR (or INFO) token as SQL Server sends it.
void putMessage(std::string& o, bool isError, std::uint32_t number, std::uint8_t state,
                std::uint8_t severity, std::string_view text, std::string_view serverName);

}  // namespace korvalo::tds::wire
