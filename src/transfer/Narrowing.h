#pragma once

#include <algorithm>
#include <cstddef>

namespace korvalo {

// What goes next when the server refused a statement of many rows, and with it every row of the
// statement: the refused rows are narrowed down by halving. The first half of them goes next; a
// half that goes in is written, and the rows after it still hold the refusal, so they are halved
// without being sent whole; a refused half is halved again, until one row is refused on its own.
// That row is exactly the one a row-by-row write refuses first, and it costs about two statements
// for each halving of its batch. After it the caller goes on with whole batches again.
//
// The caller sends rows from the front of those not yet written: as many as it batches while
// nothing is being narrowed down, else Next(); and says what became of them.
class Narrowing {
public:
    // A refused statement is being narrowed down: the next statement takes Next() rows.
    bool Active() const { return suspect_ > 0; }
    std::size_t Next() const { return std::max<std::size_t>(suspect_ / 2, 1); }

    // The statement of the `rows` rows at the front went in.
    void WentIn(std::size_t rows) { suspect_ = suspect_ > rows ? suspect_ - rows : 0; }
    // The statement of the `rows` rows at the front was refused. True when that was one row: it is
    // refused on its own, and the caller reports it and goes on after it.
    bool Refused(std::size_t rows) {
        suspect_ = rows == 1 ? 0 : rows;
        return rows == 1;
    }
    // The `rows` rows at the front hold a refusal, though perhaps not one of a row on its own (the
    // refusal may have been of other rows): they go again, halved, down to one row sent alone.
    void Suspect(std::size_t rows) { suspect_ = rows; }

private:
    // Rows at the front known to hold a refused row.
    std::size_t suspect_ = 0;
};

}  // namespace korvalo
