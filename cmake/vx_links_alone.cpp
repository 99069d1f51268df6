// The whole of one library linked with what it declares it needs and nothing above it: a
// call into a library above fails this link. Never run.
int main()
{
    return 0;
}
