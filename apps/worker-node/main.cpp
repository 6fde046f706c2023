// Entry point and run frame of the worker node.
int main() { return 0; }
