// Load generator for a relay hub: N clients of any kind, K of them sending,
// every receiver checking every message it gets from every sender.
#include "bench/loadgen/options.h"
#include "bench/loadgen/run.h"

int main(int argc, char **argv) {
    loadgen::options o;
    if (!loadgen::parse(argc, argv, o)) return 2;
    return loadgen::run(o);
}
