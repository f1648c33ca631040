#include "Reusable/Edition.h"

// This test program is built as the second edition.
const TEdition& Edition() {
    return EDITION_SECOND;
}
