// Expansion kernel entry; it runs its codelet.

// Runs codelet ExpandF8F143ToF16 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_expand_f8_f143_to_f16,"ax",4
    .global vrk_stack_expand_f8_f143_to_f16
    .type vrk_stack_expand_f8_f143_to_f16, @function
vrk_stack_expand_f8_f143_to_f16:
    .native vrk_stack_expand_f8_f143_to_f16
    .word __runCodelet_ExpandF8F143ToF16
    br m10
