#include "Conductor.h"

FConductor::FConductor() = default;
FConductor::~FConductor() = default;
