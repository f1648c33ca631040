// The second edition's description for the program Talvesk.
#include "Reusable/Edition.h"

const TEdition& Edition() {
    return EDITION_SECOND;
}
