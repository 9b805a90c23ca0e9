// Attention packing kernel entries; each runs its codelet.

// Runs codelet AttentionPackQueryF16 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_attention_pack_query_f16,"ax",4
    .global vrk_stack_attention_pack_query_f16
    .type vrk_stack_attention_pack_query_f16, @function
vrk_stack_attention_pack_query_f16:
    .native vrk_stack_attention_pack_query_f16
    .word __runCodelet_AttentionPackQueryF16
    br m10

// Runs codelet AttentionPackKeyF16 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_attention_pack_key_f16,"ax",4
    .global vrk_stack_attention_pack_key_f16
    .type vrk_stack_attention_pack_key_f16, @function
vrk_stack_attention_pack_key_f16:
    .native vrk_stack_attention_pack_key_f16
    .word __runCodelet_AttentionPackKeyF16
    br m10

// Runs codelet AttentionPackValueF16 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_attention_pack_value_f16,"ax",4
    .global vrk_stack_attention_pack_value_f16
    .type vrk_stack_attention_pack_value_f16, @function
vrk_stack_attention_pack_value_f16:
    .native vrk_stack_attention_pack_value_f16
    .word __runCodelet_AttentionPackValueF16
    br m10
