// The application's compiled-in resources. A program linking them calls this once before it
// opens one, since a static library's resources are registered only on request.
#pragma once

void InitAppResources();
