// Flash-attention kernel entries. The build renames each entry after the
// attention kernel variant (for example vrk_stack_attention_f32_to_f16 becomes
// vrk_stack_attention_f32_to_f16_q16_32_k16_64), and the native name follows
// the rename, so the host model sees the variant's row counts in the name.
// The word after each codelet-running entry's name points at its codelet's
// run entry, which the codelet source names after the renamed entry plus
// "_codelet"; the argument is renamed before the pasting.

#define CODELET(entry) entry ## _codelet

    .section .text.vrk_stack_attention_softmax_small_query_small_key_f16,"ax",4
    .global vrk_stack_attention_softmax_small_query_small_key_f16
    .type vrk_stack_attention_softmax_small_query_small_key_f16, @function
vrk_stack_attention_softmax_small_query_small_key_f16:
    .native vrk_stack_attention_softmax_small_query_small_key_f16
    .word CODELET(vrk_stack_attention_softmax_small_query_small_key_f16)
    br m10

    .section .text.vrk_stack_attention_softmax_small_query_large_key_f16,"ax",4
    .global vrk_stack_attention_softmax_small_query_large_key_f16
    .type vrk_stack_attention_softmax_small_query_large_key_f16, @function
vrk_stack_attention_softmax_small_query_large_key_f16:
    .native vrk_stack_attention_softmax_small_query_large_key_f16
    .word CODELET(vrk_stack_attention_softmax_small_query_large_key_f16)
    br m10

    .section .text.vrk_stack_attention_softmax_large_query_small_key_f16,"ax",4
    .global vrk_stack_attention_softmax_large_query_small_key_f16
    .type vrk_stack_attention_softmax_large_query_small_key_f16, @function
vrk_stack_attention_softmax_large_query_small_key_f16:
    .native vrk_stack_attention_softmax_large_query_small_key_f16
    .word CODELET(vrk_stack_attention_softmax_large_query_small_key_f16)
    br m10

    .section .text.vrk_stack_attention_softmax_large_query_large_key_f16,"ax",4
    .global vrk_stack_attention_softmax_large_query_large_key_f16
    .type vrk_stack_attention_softmax_large_query_large_key_f16, @function
vrk_stack_attention_softmax_large_query_large_key_f16:
    .native vrk_stack_attention_softmax_large_query_large_key_f16
    .word CODELET(vrk_stack_attention_softmax_large_query_large_key_f16)
    br m10

    .section .text.vrk_stack_attention_merge_small_query_single_block_f16,"ax",4
    .global vrk_stack_attention_merge_small_query_single_block_f16
    .type vrk_stack_attention_merge_small_query_single_block_f16, @function
vrk_stack_attention_merge_small_query_single_block_f16:
    .native vrk_stack_attention_merge_small_query_single_block_f16
    .word CODELET(vrk_stack_attention_merge_small_query_single_block_f16)
    br m10

    .section .text.vrk_stack_attention_merge_small_query_initial_block_f16,"ax",4
    .global vrk_stack_attention_merge_small_query_initial_block_f16
    .type vrk_stack_attention_merge_small_query_initial_block_f16, @function
vrk_stack_attention_merge_small_query_initial_block_f16:
    .native vrk_stack_attention_merge_small_query_initial_block_f16
    .word CODELET(vrk_stack_attention_merge_small_query_initial_block_f16)
    br m10

    .section .text.vrk_stack_attention_merge_small_query_middle_block_f16,"ax",4
    .global vrk_stack_attention_merge_small_query_middle_block_f16
    .type vrk_stack_attention_merge_small_query_middle_block_f16, @function
vrk_stack_attention_merge_small_query_middle_block_f16:
    .native vrk_stack_attention_merge_small_query_middle_block_f16
    .word CODELET(vrk_stack_attention_merge_small_query_middle_block_f16)
    br m10

    .section .text.vrk_stack_attention_merge_small_query_final_block_f16,"ax",4
    .global vrk_stack_attention_merge_small_query_final_block_f16
    .type vrk_stack_attention_merge_small_query_final_block_f16, @function
vrk_stack_attention_merge_small_query_final_block_f16:
    .native vrk_stack_attention_merge_small_query_final_block_f16
    .word CODELET(vrk_stack_attention_merge_small_query_final_block_f16)
    br m10

    .section .text.vrk_stack_attention_merge_large_query_single_block_f16,"ax",4
    .global vrk_stack_attention_merge_large_query_single_block_f16
    .type vrk_stack_attention_merge_large_query_single_block_f16, @function
vrk_stack_attention_merge_large_query_single_block_f16:
    .native vrk_stack_attention_merge_large_query_single_block_f16
    .word CODELET(vrk_stack_attention_merge_large_query_single_block_f16)
    br m10

    .section .text.vrk_stack_attention_merge_large_query_initial_block_f16,"ax",4
    .global vrk_stack_attention_merge_large_query_initial_block_f16
    .type vrk_stack_attention_merge_large_query_initial_block_f16, @function
vrk_stack_attention_merge_large_query_initial_block_f16:
    .native vrk_stack_attention_merge_large_query_initial_block_f16
    .word CODELET(vrk_stack_attention_merge_large_query_initial_block_f16)
    br m10

    .section .text.vrk_stack_attention_merge_large_query_middle_block_f16,"ax",4
    .global vrk_stack_attention_merge_large_query_middle_block_f16
    .type vrk_stack_attention_merge_large_query_middle_block_f16, @function
vrk_stack_attention_merge_large_query_middle_block_f16:
    .native vrk_stack_attention_merge_large_query_middle_block_f16
    .word CODELET(vrk_stack_attention_merge_large_query_middle_block_f16)
    br m10

    .section .text.vrk_stack_attention_merge_large_query_final_block_f16,"ax",4
    .global vrk_stack_attention_merge_large_query_final_block_f16
    .type vrk_stack_attention_merge_large_query_final_block_f16, @function
vrk_stack_attention_merge_large_query_final_block_f16:
    .native vrk_stack_attention_merge_large_query_final_block_f16
    .word CODELET(vrk_stack_attention_merge_large_query_final_block_f16)
    br m10

// Converts a query task's FP32 accumulator to the FP16 output.
    .section .text.vrk_stack_attention_f32_to_f16,"ax",4
    .global vrk_stack_attention_f32_to_f16
    .type vrk_stack_attention_f32_to_f16, @function
vrk_stack_attention_f32_to_f16:
    .native vrk_stack_attention_f32_to_f16
    br m10
