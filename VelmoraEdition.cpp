// The first edition's description for the program Velmora.
#include "Reusable/Edition.h"

const TEdition& Edition() {
    return EDITION_FIRST;
}
