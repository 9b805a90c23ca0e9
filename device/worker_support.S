// Worker support kernels shared by every object: the blocked GEMMs store their
// output blocks through copy_u64, so this object is always linked.

// Copies 64-bit words between tile buffers, split among the workers.
    .section .text.vrk_stack_copy_u64,"ax",4
    .global vrk_stack_copy_u64
    .type vrk_stack_copy_u64, @function
vrk_stack_copy_u64:
    .native vrk_stack_copy_u64
    br m10
