#include "copy.h"
#include "options.h"

int main(int argc, char** argv) {
    const copy_options options = parse(argc, argv);
    return run(options);
}
