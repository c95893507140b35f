/* Force-included into every C and C++ file of the image: every declaration
 * is hidden, so even extern references are reached relative to the program
 * counter instead of through a GOT of link-time addresses. */
#pragma GCC visibility push(hidden)
