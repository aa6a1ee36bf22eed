// Values compared as SQLite's ORDER BY compares them, for code that places a
// row into an order SQLite read.
#pragma once

#include "internal/storage/db/value.h"

namespace zelk::db {

// The collating sequences a sort term can name.
enum class Collation {
  Binary,  // bytes, a shorter prefix first
  NoCase,  // the same after folding ASCII capitals to small letters
};

// Below, at or above zero as `a` sorts before, with or after `b` in an
// ascending term: NULL first, then numbers by value (integers and reals
// compared exactly), then text by `collation`. Blobs read back as text and are
// ordered as text.
int CompareAsOrdered(const Value& a, const Value& b, Collation collation);

}  // namespace zelk::db
