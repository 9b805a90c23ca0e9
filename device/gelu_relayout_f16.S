// GeLU fused with the C16 to A16 relayout.

// Applies GeLU while gathering C16 block pieces into an A16 row shard.
    .section .text.vrk_stack_gelu_f16_c16_to_a16,"ax",4
    .global vrk_stack_gelu_f16_c16_to_a16
    .type vrk_stack_gelu_f16_c16_to_a16, @function
vrk_stack_gelu_f16_c16_to_a16:
    .native vrk_stack_gelu_f16_c16_to_a16
    br m10
