#include "main/tessivo.h"
namespace tessivo {
void proxy() { fail("proxy : pas encore disponible"); }
}
