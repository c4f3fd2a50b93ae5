// A privileged helper for the job-blessing tests: its Info.plist and job
// list are built into it; running it does nothing.
int main() { return 0; }
