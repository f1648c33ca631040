#include "Reusable/Edition.h"

// This test program is built as the first edition.
const TEdition& Edition() {
    return EDITION_FIRST;
}
