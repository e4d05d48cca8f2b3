#pragma once

namespace korvalo::codepages {

// The 256 UTF-16 code units of a Windows 8-bit code page, or nullptr for a page we do not carry.
const char16_t* byteTable(int codePage);

}  // namespace korvalo::codepages
