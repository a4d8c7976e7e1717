// A program that does nothing: run.sh times it linked two ways, to show
// what starting a process costs before a seed does anything. static_start
// is linked statically, as the durable floor is; shared_start loads the
// shared libraries the command keeps (the C library, Nettle and mimalloc)
// and runs their start-up, as every seed does; start_without_mimalloc loads
// the C library and Nettle only, to show what mimalloc adds.

int main() { return 0; }
