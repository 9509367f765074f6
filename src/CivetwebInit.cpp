/*
 * Runs civetweb's set-up once per process, whichever caller comes first.
 */
#include "CivetwebInit.h"

#include <civetweb.h>

#include <mutex>

void EnsureCivetwebInitialised()
{
    static std::once_flag Once;
    std::call_once(Once, [] { mg_init_library(0); });
}
