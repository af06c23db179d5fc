// SPDX-License-Identifier: MIT
// Does nothing, built as the program is: what it asks of the system is what
// starting and ending ask, whatever the C library and the architecture.
int main() { return 0; }
