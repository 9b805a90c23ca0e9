// C16 blocks to A16 row shards.

// Gathers C16 block pieces into an A16 row shard.
    .section .text.vrk_stack_relayout_f16_c16_to_a16,"ax",4
    .global vrk_stack_relayout_f16_c16_to_a16
    .type vrk_stack_relayout_f16_c16_to_a16, @function
vrk_stack_relayout_f16_c16_to_a16:
    .native vrk_stack_relayout_f16_c16_to_a16
    br m10
