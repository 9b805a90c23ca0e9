// Attention unpacking kernel entry; it runs its codelet.

// Runs codelet AttentionUnpackHeadF16 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_attention_unpack_head_f16,"ax",4
    .global vrk_stack_attention_unpack_head_f16
    .type vrk_stack_attention_unpack_head_f16, @function
vrk_stack_attention_unpack_head_f16:
    .native vrk_stack_attention_unpack_head_f16
    .word __runCodelet_AttentionUnpackHeadF16
    br m10
