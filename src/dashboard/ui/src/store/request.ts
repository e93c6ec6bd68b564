import { type SerializedError, createAsyncThunk } from '@reduxjs/toolkit';
import { toFailure } from '../api';
import type { Failure } from './types';

// An operation of the store that makes one request to the server: its
// pending, fulfilled and rejected actions carry the answer or the failure.
// Requests are neither ordered nor cancelled: each answer is applied when it
// arrives.
export const serverRequest = <Result, Arg = void>(typePrefix: string, run: (arg: Arg) => Promise<Result>) =>
  createAsyncThunk<Result, Arg, { rejectValue: Failure }>(typePrefix, async (arg, { rejectWithValue }) => {
    try {
      return await run(arg);
    } catch (e) {
      return rejectWithValue(toFailure(e));
    }
  });

// The failure of a rejected request.
export const failureOf = (action: { payload?: Failure; error: SerializedError }): Failure =>
  action.payload ?? { message: action.error.message ?? 'Unknown error' };
