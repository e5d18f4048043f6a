# Sourced by the scripts that run sanitized programs. GCC 12's and clang
# 14's sanitizer runtimes cannot lay out their shadow memory where the
# kernel randomises addresses over more bits than they know
# (vm.mmap_rnd_bits above 28): they stop at once, crash, or loop. Their
# programs run through "${norandom[@]}", with randomisation off (children
# inherit it) wherever the kernel lets a process ask.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

# runs PROGRAM [ARGS...]: whether the sanitized program starts here at all.
runs() {
  "${norandom[@]}" "$@" >/dev/null 2>&1
}
