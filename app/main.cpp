// framechat, the server alone: it links Qt Core and Network and nothing of a desktop, so a server
// without one installs none. On a display, without --headless, it hands over to framechat-window.
#include "app/program.h"

int main(int argc, char** argv) {
    return RunProgram(argc, argv, nullptr);
}
